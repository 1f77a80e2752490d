import type { InstalledVersion, ServerProfile } from "./types";

// What the server profile editor holds while it is open. Ports are "" for automatic.
export type ProfileForm = Omit<ServerProfile, "game_port" | "query_port"> & {
  game_port: number | "";
  query_port: number | "";
};

export type ProfileErrorKey = "name" | "server_name" | "server_description" | "max_players" | "game_port" | "query_port";
export type ProfileErrors = Partial<Record<ProfileErrorKey, string>>;

export const DEFAULT_MAX_PLAYERS = 8;
export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

// The free-text fields' lengths, in characters as the field counts them. Every profile is
// kept in the one settings file, whose size the launcher limits: at these lengths it holds
// far more profiles than anyone keeps.
export const PROFILE_TEXT_LIMITS = { name: 64, server_name: 64, server_description: 512 } as const;
export type ProfileTextKey = keyof typeof PROFILE_TEXT_LIMITS;

export const BIND_OPTIONS = [
  { value: "0.0.0.0", label: "0.0.0.0 (public)" },
  { value: "127.0.0.1", label: "127.0.0.1 (local only)" },
] as const;

export const PROFILE_MESSAGES = {
  name: "Profile name is required.",
  server_name: "Server name is required.",
  max_players: "Enter a whole number from 1 to 64.",
  port: "Use a port from 1024 to 65535, or leave blank for auto.",
  same_port: "Query port must differ from the game port.",
  too_long: (limit: number) => `Use at most ${limit} characters.`,
} as const;

// Versions whose install record names a server executable, in the order given.
export function serverVersionsOf(installed: readonly InstalledVersion[]): InstalledVersion[] {
  return installed.filter((v) => typeof v.server_exe === "string" && v.server_exe !== "");
}

// A new profile runs the most recently installed version that has a server.
export function newProfile(serverVersions: readonly InstalledVersion[]): ServerProfile {
  return {
    name: "",
    version: serverVersions[0]?.version ?? "",
    server_name: "Quillhaven",
    server_description: "Private quillhaven session",
    max_players: DEFAULT_MAX_PLAYERS,
    bind: "0.0.0.0",
    game_port: null,
    query_bind: "0.0.0.0",
    query_port: null,
    a2s_enabled: true,
    public_player_names: false,
  };
}

export function formFromProfile(p: ServerProfile): ProfileForm {
  return {
    name: p.name,
    version: p.version,
    server_name: p.server_name,
    server_description: p.server_description,
    max_players: p.max_players,
    bind: p.bind,
    game_port: p.game_port ?? "",
    query_bind: p.query_bind,
    query_port: p.query_port ?? "",
    a2s_enabled: p.a2s_enabled,
    public_player_names: p.public_player_names,
  };
}

// The whole-number prefix of a field's text in decimal ("12.9" is 12, "abc" is NaN).
export function wholeNumberPrefix(text: string): number {
  return Number.parseInt(text, 10);
}

// An emptied player field means the default.
export function maxPlayersFromInput(text: string): number {
  return text === "" ? DEFAULT_MAX_PLAYERS : wholeNumberPrefix(text);
}

export function portFromInput(text: string): number | "" {
  return text === "" ? "" : wholeNumberPrefix(text);
}

function badPort(port: number | ""): boolean {
  return port !== "" && (!Number.isFinite(port) || port < PORT_MIN || port > PORT_MAX);
}

export function validateProfileForm(f: ProfileForm): ProfileErrors {
  const errors: ProfileErrors = {};
  // A profile saved by an earlier version may hold more than its field now takes.
  for (const key of Object.keys(PROFILE_TEXT_LIMITS) as ProfileTextKey[]) {
    if (f[key].length > PROFILE_TEXT_LIMITS[key]) errors[key] = PROFILE_MESSAGES.too_long(PROFILE_TEXT_LIMITS[key]);
  }
  if (f.name.trim() === "") errors.name = PROFILE_MESSAGES.name;
  if (f.server_name.trim() === "") errors.server_name = PROFILE_MESSAGES.server_name;
  if (!Number.isFinite(f.max_players) || f.max_players < 1 || f.max_players > 64) {
    errors.max_players = PROFILE_MESSAGES.max_players;
  }
  if (badPort(f.game_port)) errors.game_port = PROFILE_MESSAGES.port;
  if (badPort(f.query_port)) errors.query_port = PROFILE_MESSAGES.port;
  if (typeof f.game_port === "number" && typeof f.query_port === "number" && f.game_port === f.query_port) {
    errors.query_port = PROFILE_MESSAGES.same_port;
  }
  return errors;
}

export function errorSummary(errors: ProfileErrors): string | null {
  const n = Object.keys(errors).length;
  if (n === 0) return null;
  return `Fix the highlighted field${n === 1 ? "" : "s"} above.`;
}

// The record handed to the screen, in the stored key order.
export function profileFromForm(f: ProfileForm): ServerProfile {
  return {
    name: f.name.trim(),
    version: f.version,
    server_name: f.server_name.trim(),
    server_description: f.server_description,
    max_players: f.max_players,
    bind: f.bind === "" ? "0.0.0.0" : f.bind,
    game_port: typeof f.game_port === "number" ? f.game_port : null,
    query_bind: f.query_bind === "" ? "0.0.0.0" : f.query_bind,
    query_port: typeof f.query_port === "number" ? f.query_port : null,
    a2s_enabled: f.a2s_enabled,
    public_player_names: f.public_player_names,
  };
}
