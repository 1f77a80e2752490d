import { formatBytes } from "./format";
import type { InstallEvent, RepairEvent } from "./types";

// What the page keeps per version: the last message as sent, with the speed fields added to
// "downloading", or one of the two entries the page makes itself ("queued", "failed").
export type DownloadingEntry = Extract<InstallEvent, { type: "downloading" }> & {
  speed_bps: number;
  eta_seconds: number | null;
  // When `downloaded` last grew (or the first message came), in milliseconds.
  moved_at?: number;
};

// A download that has had no byte for this long says so instead of showing a speed.
export const STALL_NOTICE_MS = 5000;
// An archive install counts bytes written in "extracting" (a packaged one counts files): the
// page marks its entries so that the counts read as sizes.
export type ExtractingEntry = Extract<InstallEvent, { type: "extracting" }> & { bytes?: boolean };
export type ProgressEntry =
  | Exclude<InstallEvent, { type: "downloading" } | { type: "extracting" }>
  | DownloadingEntry
  | ExtractingEntry;

const isSize = (n: number | null | undefined): n is number => typeof n === "number" && n !== 0;

export function formatEta(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.ceil(seconds))}s`;
  if (seconds < 3600) {
    const m = Math.floor(seconds / 60);
    const s = Math.floor(seconds % 60);
    return s > 0 ? `${m}m ${s}s` : `${m}m`;
  }
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return m > 0 ? `${h}h ${m}m` : `${h}h`;
}

// `now` (milliseconds, as `moved_at`) lets a stalled download say so; without it no notice.
export function installProgressText(entry: ProgressEntry | InstallEvent, now?: number): string {
  switch (entry.type) {
    case "queued":
      return "Queued";
    case "fetching_manifest":
      return isSize(entry.total)
        ? `Fetching package manifest ${formatBytes(entry.downloaded)} / ${formatBytes(entry.total)}`
        : `Fetching package manifest ${formatBytes(entry.downloaded)}`;
    case "download_plan": {
      if (entry.to_download === 0) return `All ${entry.files_total} files cached (${formatBytes(entry.total)})`;
      const percent = entry.total > 0 ? Math.round((entry.cached / entry.total) * 100) : 0;
      return `Cached ${formatBytes(entry.cached)} (${percent}%) - downloading ${formatBytes(entry.to_download)}`;
    }
    case "downloading": {
      let text = isSize(entry.total)
        ? `Downloading ${formatBytes(entry.downloaded)} / ${formatBytes(entry.total)}`
        : `Downloading ${formatBytes(entry.downloaded)}`;
      const movedAt = (entry as Partial<DownloadingEntry>).moved_at;
      if (now !== undefined && typeof movedAt === "number" && now - movedAt >= STALL_NOTICE_MS) {
        return `${text} · no data for ${Math.floor((now - movedAt) / 1000)}s`;
      }
      const speed = (entry as Partial<DownloadingEntry>).speed_bps;
      const eta = (entry as Partial<DownloadingEntry>).eta_seconds;
      if (typeof speed === "number" && speed > 1024) text += ` · ${formatBytes(speed)}/s`;
      if (typeof eta === "number" && eta > 0) text += ` · ${formatEta(eta)} left`;
      return text;
    }
    case "resumed":
      return `Resuming from ${formatBytes(entry.from_bytes)}`;
    case "verifying":
      return "Verifying integrity";
    case "extracting":
      // {0, 1} and {1, 1} stay counts: an extraction that could not measure its bytes.
      return (entry as ExtractingEntry).bytes && entry.total > 1
        ? `Extracting ${formatBytes(entry.file_index)} / ${formatBytes(entry.total)}`
        : `Extracting ${entry.file_index}/${entry.total}`;
    case "finalizing":
      return "Finalizing";
    case "done":
      return "Done";
    case "failed":
      return `Failed: ${entry.reason}`;
    default:
      return "";
  }
}

// Width of the bar in percent, unrounded; undefined draws no bar.
export function installProgressPercent(entry: ProgressEntry | InstallEvent): number | undefined {
  switch (entry.type) {
    case "fetching_manifest":
      return isSize(entry.total) ? Math.min(100, (entry.downloaded / entry.total) * 100) : undefined;
    case "download_plan":
      return entry.total !== 0 ? Math.min(100, (entry.cached / entry.total) * 100) : undefined;
    case "downloading":
      return isSize(entry.total) ? Math.min(100, (entry.downloaded / entry.total) * 100) : undefined;
    case "extracting":
      return Math.min(100, (entry.file_index / Math.max(entry.total, 1)) * 100);
    default:
      return undefined;
  }
}

export function repairStatusText(event: RepairEvent): string | undefined {
  switch (event.type) {
    case "verifying":
      return "Verifying files";
    case "checking":
      return `Checking ${event.file_index}/${event.total}`;
    case "downloading": {
      const head = `Repair downloading ${event.file_index}/${event.total_files}: ${formatBytes(event.downloaded)}`;
      return isSize(event.total) ? `${head} / ${formatBytes(event.total)}` : head;
    }
    case "linking":
      return `Restoring file ${event.file_index}/${event.total}`;
    case "done":
      return "Repair complete";
    default:
      return undefined;
  }
}

// Average speed over the whole download so far, measured from the first "downloading"
// message of this install, so bytes already present (a resumed part, reused store files)
// do not count as speed.
export class SpeedMeter {
  private start: number | null = null;
  private base = 0;
  private last = -1;
  private movedAt = 0;

  measure(event: Extract<InstallEvent, { type: "downloading" }>, now: number): DownloadingEntry {
    if (this.start === null) {
      this.start = now;
      this.base = event.downloaded;
    }
    const elapsed = (now - this.start) / 1000;
    const gained = Math.max(0, event.downloaded - this.base);
    const speed = elapsed > 0.25 ? gained / elapsed : 0;
    const remaining = isSize(event.total) ? Math.max(0, event.total - event.downloaded) : 0;
    const eta = speed > 1024 && remaining > 0 ? remaining / speed : null;
    if (event.downloaded !== this.last) {
      this.last = event.downloaded;
      this.movedAt = now;
    }
    return { ...event, speed_bps: speed, eta_seconds: eta, moved_at: this.movedAt };
  }
}
