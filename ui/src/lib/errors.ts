// The few error kinds that change what the page does; every other kind is only shown.
export type ActionKind = "install_corrupt" | "missing_client_exe" | "no_manifest_url" | "offline_no_cache" | "cancelled";

export function errorKind(err: unknown): string | null {
  if (typeof err === "object" && err !== null && "kind" in err) {
    const kind = (err as { kind: unknown }).kind;
    return typeof kind === "string" ? kind : null;
  }
  return null;
}

// A launch that fails with these offers Repair for the version.
export function offersRepair(err: unknown): boolean {
  const kind = errorKind(err);
  return kind === "install_corrupt" || kind === "missing_client_exe";
}

// The version list failed for want of a manifest URL, or of one that answers while nothing is
// cached (the first start on the default URL): what to do there, in Settings.
export function settingsHint(err: unknown): string | null {
  switch (errorKind(err)) {
    case "no_manifest_url":
      return "to set the manifest base URL.";
    case "offline_no_cache":
      return "to check the manifest base URL.";
    default:
      return null;
  }
}

// A cancelled install shows nothing; its progress entry is dropped.
export function isCancelled(err: unknown): boolean {
  return errorKind(err) === "cancelled";
}
