// The few error kinds that change what the page does; every other kind is only shown.
export type ActionKind = "install_corrupt" | "missing_client_exe" | "no_manifest_url" | "cancelled";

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

// The version list failed because no manifest URL is set: point the user to Settings.
export function needsManifestUrl(err: unknown): boolean {
  return errorKind(err) === "no_manifest_url";
}

// A cancelled install shows nothing; its progress entry is dropped.
export function isCancelled(err: unknown): boolean {
  return errorKind(err) === "cancelled";
}
