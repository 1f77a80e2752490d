import { createSignal } from "solid-js";
import { api } from "./api";
import { isCancelled } from "./errors";
import { errorMessage } from "./format";
import { SpeedMeter, type ProgressEntry } from "./installText";

export type { ProgressEntry } from "./installText";

// Install state of the whole page, not of a screen: a download goes on, and keeps its
// progress, while another screen is shown. Lost when the page is loaded again.
const [progressMap, setProgressMap] = createSignal<Record<string, ProgressEntry>>({});
const [generation, setGeneration] = createSignal(0);
const [queue, setQueue] = createSignal<string[]>([]);
const [current, setCurrent] = createSignal<string | null>(null);

export const installProgress = progressMap;
export const installGeneration = generation;
export const installQueue = queue;
export const currentInstall = current;

// Each change is a shallow copy with one key replaced, so only that row redraws.
function setEntry(version: string, entry: ProgressEntry | undefined): void {
  setProgressMap((prev) => {
    const next = { ...prev };
    if (entry === undefined) delete next[version];
    else next[version] = entry;
    return next;
  });
}

const bumpGeneration = () => setGeneration((n) => n + 1);

export function isInstallBusy(version: string): boolean {
  const entry = progressMap()[version];
  return entry !== undefined && entry.type !== "done" && entry.type !== "failed";
}

// "Cancel" takes the place of "Download" under the pointer, so the second click of a double
// click on "Download" lands on it. A click on Cancel this soon after the Download click does not
// count. Both times are the events' own, so a busy page cannot stretch the gap between them.
export const CANCEL_ARM_MS = 500;

export function cancelArmed(downloadClickAt: number | undefined, cancelClickAt: number): boolean {
  return downloadClickAt === undefined || cancelClickAt - downloadClickAt >= CANCEL_ARM_MS;
}

export function requestInstall(version: string): void {
  if (isInstallBusy(version) || queue().includes(version) || current() === version) return;
  setEntry(version, { type: "queued" });
  setQueue((q) => [...q, version]);
  void pumpInstallQueue();
}

async function pumpInstallQueue(): Promise<void> {
  if (current() !== null) return;
  const [next, ...rest] = queue();
  if (next === undefined) return;
  setQueue(rest);
  // Set before the first wait: a pump started meanwhile returns at once.
  setCurrent(next);
  try {
    await runInstall(next);
  } finally {
    setCurrent(null);
  }
  if (queue().length > 0) void pumpInstallQueue();
}

async function runInstall(version: string): Promise<void> {
  const meter = new SpeedMeter();
  // A message that arrives after the answer would bring back an entry the answer removed.
  let answered = false;
  try {
    // Only an archive install checks its archive's digest, and it does so before extracting.
    let archive = false;
    await api.installVersion(version, (event) => {
      if (answered) return;
      if (event.type === "verifying") archive = true;
      if (event.type === "downloading") setEntry(version, meter.measure(event, Date.now()));
      else if (event.type === "extracting") setEntry(version, archive ? { ...event, bytes: true } : event);
      else setEntry(version, event);
    });
    answered = true;
    // Kept until the lists show the version installed (settleInstalled): removed at the
    // answer, the row would offer Download again until the lists came back.
    setEntry(version, { type: "done" });
  } catch (err) {
    answered = true;
    setEntry(version, isCancelled(err) ? undefined : { type: "failed", reason: errorMessage(err) });
  }
  bumpGeneration();
}

// Drops the "done" entries of versions that the latest lists show installed.
export function settleInstalled(installed: ReadonlySet<string>): void {
  const map = progressMap();
  const settled = Object.keys(map).filter((v) => map[v].type === "done" && installed.has(v));
  if (settled.length === 0) return;
  setProgressMap((prev) => {
    const next = { ...prev };
    for (const v of settled) delete next[v];
    return next;
  });
}

export async function requestCancel(version: string): Promise<void> {
  if (queue().includes(version) && current() !== version) {
    setQueue((q) => q.filter((v) => v !== version));
    setEntry(version, undefined);
    return;
  }
  try {
    await api.cancelInstall(version);
  } catch (err) {
    console.error("cancel install:", errorMessage(err));
  }
}

// A failure reaches the caller unchanged and leaves the entry and the counter alone.
export async function deleteInstalledVersion(version: string): Promise<void> {
  await api.deleteVersion(version);
  setEntry(version, undefined);
  bumpGeneration();
}
