import type { InstalledVersion } from "../lib/types";

// An installed version as list_installed answers it; `server_exe` null when it has no server.
export const installedVersion = (version: string, server_exe: string | null): InstalledVersion => ({
  version,
  platform: "windows-x86_64",
  installed_at: "2026-12-01T10:00:00+00:00",
  client_exe: "bin/quillhaven-client",
  server_exe,
  size_bytes_on_disk: 1,
  running: false,
});
