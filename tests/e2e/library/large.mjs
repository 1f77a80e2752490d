// A channel at a real catalog's size: a manifest of many versions (no archives behind them;
// the Library only lists them) and installs put straight into the data root.
import fs from "node:fs";
import path from "node:path";
import { tempDir } from "../lib/env.mjs";
import { CLIENT_EXE, gameClientBin } from "./fixture.mjs";

// "1.<i>.0", newest first, every one on channel "qa".
export const largeVersion = (i) => `1.${i}.0`;

export function writeLargeRelease(count) {
  const root = tempDir("release-large");
  const day = 24 * 3600 * 1000;
  const versions = [];
  for (let i = count - 1; i >= 0; i--) {
    versions.push({
      version: largeVersion(i),
      channel: "qa",
      released_at: new Date(Date.UTC(2020, 0, 1) + i * day).toISOString().replace(".000Z", "Z"),
      release_notes_md: i % 3 === 0 ? `## ${largeVersion(i)}\n- fixes\n- more fixes` : null,
      yanked: i % 97 === 0,
      platforms: {
        "windows-x86_64": {
          file: `builds/${largeVersion(i)}.zip`,
          size_bytes: 100_000_000 + i,
          sha256: i.toString(16).padStart(64, "0"),
          client_exe: CLIENT_EXE,
        },
      },
    });
  }
  const manifest = {
    schema_version: 1,
    product: { id: "quillhaven", name: "Quillhaven" },
    generated_at: "2026-12-01T12:00:00Z",
    channels: {},
    versions,
  };
  fs.writeFileSync(path.join(root, "manifest.json"), JSON.stringify(manifest));
  return { root, manifest };
}

// Installed versions with the stand-in client, linked from one copy of it.
export function installMany(dataRoot, versions) {
  // Beside the data root, so that the launcher sees only its own files there.
  const shared = path.join(path.dirname(dataRoot), "client-copy");
  fs.copyFileSync(gameClientBin, shared);
  fs.chmodSync(shared, 0o755);
  for (const version of versions) {
    const dir = path.join(dataRoot, "versions", version);
    fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
    fs.linkSync(shared, path.join(dir, CLIENT_EXE));
    const record = {
      version,
      platform: "windows-x86_64",
      sha256: "0".repeat(64),
      installed_at: "2026-12-01T10:00:00+00:00",
      source_url: `https://127.0.0.1:9/builds/${version}.zip`,
      client_exe: CLIENT_EXE,
    };
    fs.writeFileSync(path.join(dir, ".install.json"), JSON.stringify(record));
  }
}
