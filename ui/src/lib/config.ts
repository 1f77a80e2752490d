import { createSignal } from "solid-js";
import { api } from "./api";
import type { AppConfig } from "./types";

// The page's copy of the settings. It changes only through a load or a save, and
// always to what the back end answered: never field by field.
const [configSignal, setConfig] = createSignal<AppConfig | null>(null);
let pendingLoad: Promise<void> | null = null;

export const config = configSignal;

export function currentChannel(): string {
  return configSignal()?.channel ?? "qa";
}

export function lastPlayedVersion(): string | null {
  return configSignal()?.last_played_version ?? null;
}

// One load for the page's life; a failed load is logged and not retried.
export function ensureConfigLoaded(): Promise<void> {
  if (!pendingLoad) {
    pendingLoad = api.getConfig().then(
      (cfg) => {
        setConfig(cfg);
      },
      (err) => {
        console.error("ensureConfigLoaded:", err);
      },
    );
  }
  return pendingLoad;
}

async function store(result: Promise<AppConfig>): Promise<void> {
  setConfig(await result);
}

export function saveManifestUrl(url: string): Promise<void> {
  return store(api.setManifestUrl(url));
}

export function saveChannel(channel: string): Promise<void> {
  return store(api.setChannel(channel));
}

export function saveUseSteam(enabled: boolean): Promise<void> {
  return store(api.setUseSteam(enabled));
}

export function saveLastPlayed(version: string): Promise<void> {
  return store(api.setLastPlayed(version));
}
