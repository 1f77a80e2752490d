import type { ManifestFetchResult } from "./types";

export interface UrlMessage {
  ok: boolean;
  text: string;
}

export function testResultMessage(result: ManifestFetchResult): UrlMessage {
  const n = Array.isArray(result.manifest?.versions) ? result.manifest.versions.length : 0;
  if (result.source !== "fresh") {
    // A forced fetch answers from the cache only when the server could not be reached.
    return { ok: false, text: `Could not reach the release server — the cached manifest holds ${n} versions` };
  }
  return { ok: true, text: `Connected — ${n} versions found` };
}
