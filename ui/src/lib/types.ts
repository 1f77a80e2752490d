// Records as the back end answers them; keys stay snake_case as sent.

export interface LauncherErrorRecord {
  kind: string;
  message: string;
}

export interface ServerProfile {
  name: string;
  version: string;
  server_name: string;
  server_description: string;
  max_players: number;
  bind: string;
  game_port: number | null;
  query_bind: string;
  query_port: number | null;
  a2s_enabled: boolean;
  public_player_names: boolean;
}

export interface AppConfig {
  manifest_base_url: string;
  channel: string | null;
  last_played_version: string | null;
  use_steam: boolean;
  server_profiles: ServerProfile[];
}

export interface DataPaths {
  root: string;
  versions_dir: string;
  logs_dir: string;
}

export interface Manifest {
  versions: unknown[];
  [key: string]: unknown;
}

// A cached answer carries its age inside `source`.
export type ManifestSource = "fresh" | { cached: { age_seconds: number } };

export interface ManifestFetchResult {
  manifest: Manifest;
  source: ManifestSource;
}

export interface AvailableVersion {
  version: string;
  channel: string | null;
  released_at: string;
  release_notes_md: string | null;
  yanked: boolean;
  size_bytes: number;
  installed: boolean;
  dedup_available: boolean;
}

export interface InstalledVersion {
  version: string;
  platform: string;
  installed_at: string;
  client_exe: string;
  server_exe: string | null;
  size_bytes_on_disk: number;
  running: boolean;
}

export type InstallEvent =
  | { type: "queued" }
  | { type: "fetching_manifest"; downloaded: number; total: number | null }
  | {
      type: "download_plan";
      cached: number;
      to_download: number;
      total: number;
      files_cached: number;
      files_total: number;
    }
  | { type: "downloading"; downloaded: number; total: number | null }
  | { type: "resumed"; from_bytes: number }
  | { type: "verifying" }
  | { type: "extracting"; file_index: number; total: number }
  | { type: "finalizing" }
  | { type: "done" }
  | { type: "failed"; reason: string };

export type RepairEvent =
  | { type: "verifying" }
  | { type: "checking"; file_index: number; total: number }
  | {
      type: "downloading";
      file_index: number;
      total_files: number;
      downloaded: number;
      total: number | null;
    }
  | { type: "linking"; file_index: number; total: number }
  | { type: "done" };

export interface FileIssue {
  path: string;
  reason: string;
}

export interface VerifyReport {
  ok: boolean;
  issues: FileIssue[];
  checked_files: number;
}

export interface RepairReport {
  repaired_files: number;
  remaining_issues: FileIssue[];
}

export interface AvailableLauncherUpdate {
  current_version: string;
  latest_version: string;
  download_url: string;
  size_bytes: number;
  sha256: string;
}

export interface RunningGameEntry {
  version: string;
  pid: number;
}

// How a game this run started ended, while that is recent (game_exit).
export interface GameExit {
  version: string;
  pid: number;
  status: string;
  code: number | null;
  ran_ms: number;
}

// How a server this launcher started ended, while that is recent (dedicated_server_exit).
export interface ServerExit {
  server_id: string;
  status: string;
  ran_ms: number;
}

export interface ServerListing {
  server_id: string;
  source: "launcher" | "external";
  profile_name: string | null;
  version: string | null;
  name: string;
  bind: string;
  game_port: number;
  query_port: number;
  pid: number;
  started_at: string;
  build_version: string;
  max_players: number;
  a2s_enabled: boolean;
  admin_available: boolean;
}

export interface ServerStatusPlayer {
  peer_id: number;
  name: string | null;
  is_alive: boolean;
  is_ready: boolean;
  is_leader: boolean;
  joined_at: string;
  connected_seconds: number;
}

export interface ServerStatus {
  schema_version: number;
  server_id: string;
  name: string;
  description: string;
  bind: string;
  game_port: number;
  query_port: number;
  max_players: number;
  player_count: number;
  tick_rate_hz: number;
  build_version: string;
  game_id: string;
  uptime_seconds: number;
  started_at: string;
  phase: string | null;
  map_name: string | null;
  public_player_names: boolean;
  a2s_enabled: boolean;
  pid: number;
  players: ServerStatusPlayer[];
}

// What the self-update tells while it downloads and checks the installer: an install's own
// "downloading" and "verifying".
export type LauncherUpdateEvent = Extract<InstallEvent, { type: "downloading" } | { type: "verifying" }>;
