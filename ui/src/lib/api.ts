import { Channel, invoke } from "./ipc";
import type {
  AppConfig,
  AvailableLauncherUpdate,
  AvailableVersion,
  DataPaths,
  GameExit,
  InstallEvent,
  InstalledVersion,
  LauncherUpdateEvent,
  Manifest,
  ManifestFetchResult,
  RepairEvent,
  RepairReport,
  RunningGameEntry,
  ServerExit,
  ServerListing,
  ServerProfile,
  ServerStatus,
  VerifyReport,
} from "./types";

export { errorMessage, formatBytes } from "./format";
export * from "./errors";
export type * from "./types";

function withProgress<R, E>(
  cmd: string,
  args: Record<string, unknown>,
  onEvent: (event: E) => void,
): Promise<R> {
  // Every message of a call arrives, in order, before its answer, so the call's end releases
  // the channel.
  const progress = new Channel<E>(onEvent);
  return invoke<R>(cmd, { ...args, onEvent: progress }).finally(() => progress.close());
}

export const api = {
  getConfig: () => invoke<AppConfig>("get_config", {}),
  setManifestUrl: (url: string) => invoke<AppConfig>("set_manifest_url", { url }),
  setChannel: (channel: string) => invoke<AppConfig>("set_channel", { channel }),
  setLastPlayed: (version: string) => invoke<AppConfig>("set_last_played", { version }),
  setUseSteam: (enabled: boolean) => invoke<AppConfig>("set_use_steam", { enabled }),
  fetchManifest: (force = false) => invoke<ManifestFetchResult>("fetch_manifest", { force }),
  getCachedManifest: () => invoke<Manifest | null>("get_cached_manifest", {}),
  listInstalled: () => invoke<InstalledVersion[]>("list_installed", {}),
  listAvailable: () => invoke<AvailableVersion[]>("list_available", {}),
  installVersion: (version: string, onEvent: (event: InstallEvent) => void) =>
    withProgress<null, InstallEvent>("install_version", { version }, onEvent),
  cancelInstall: (version: string) => invoke<null>("cancel_install", { version }),
  verifyVersion: (version: string) => invoke<VerifyReport>("verify_version", { version }),
  repairVersion: (version: string, onEvent: (event: RepairEvent) => void) =>
    withProgress<RepairReport, RepairEvent>("repair_version", { version }, onEvent),
  deleteVersion: (version: string) => invoke<null>("delete_version", { version }),
  // The page never passes extra game arguments.
  launchVersion: (version: string) => invoke<number>("launch_version", { version }),
  isRunning: (version: string) => invoke<boolean>("is_running", { version }),
  listRunning: () => invoke<RunningGameEntry[]>("list_running", {}),
  gameExit: (version: string) => invoke<GameExit | null>("game_exit", { version }),
  openInstallFolder: (version: string) => invoke<null>("open_install_folder", { version }),
  openLogsFolder: () => invoke<null>("open_logs_folder", {}),
  openVersionsFolder: () => invoke<null>("open_versions_folder", {}),
  createDiagnosticsBundle: () => invoke<string>("create_diagnostics_bundle", {}),
  // The shell opens the folder that holds the file, never the file itself.
  revealItemInDir: (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { paths: [path] }),
  getPaths: () => invoke<DataPaths>("get_paths", {}),
  getDataSize: () => invoke<number>("get_data_size", {}),
  // Answers what the data delete left, when it left something; the launcher exits either way.
  uninstallLauncher: (removeData: boolean) =>
    invoke<{ data_left: string } | null>("uninstall_launcher", { removeData }),
  checkLauncherUpdate: () => invoke<AvailableLauncherUpdate | null>("check_launcher_update", {}),
  applyLauncherUpdate: (onEvent: (event: LauncherUpdateEvent) => void) =>
    withProgress<null, LauncherUpdateEvent>("apply_launcher_update", {}, onEvent),
  listServerProfiles: () => invoke<ServerProfile[]>("list_server_profiles", {}),
  saveServerProfile: (profile: ServerProfile) => invoke<null>("save_server_profile", { profile }),
  deleteServerProfile: (name: string) => invoke<null>("delete_server_profile", { name }),
  startDedicatedServer: (profile: ServerProfile) =>
    invoke<ServerListing>("start_dedicated_server", { profile }),
  // An undefined key is dropped from the JSON, so a forced stop carries no grace period.
  stopDedicatedServer: (serverId: string, graceful: boolean, graceSeconds?: number) =>
    invoke<null>("stop_dedicated_server", {
      serverId,
      graceful,
      graceSeconds: graceful ? graceSeconds : undefined,
    }),
  listDedicatedServers: () => invoke<ServerListing[]>("list_dedicated_servers", {}),
  dedicatedServerExit: (serverId: string) => invoke<ServerExit | null>("dedicated_server_exit", { serverId }),
  queryDedicatedServer: (serverId: string) =>
    invoke<ServerStatus>("query_dedicated_server", { serverId }),
  kickPlayer: (serverId: string, peerId: number) =>
    invoke<null>("kick_player", { serverId, peerId }),
  broadcastMessage: (serverId: string, message: string) =>
    invoke<null>("broadcast_message", { serverId, message }),
};

export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}
