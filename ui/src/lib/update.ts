import { createMemo, createRoot, createSignal } from "solid-js";
import { api } from "./api";
import { errorMessage } from "./format";
import { SpeedMeter, type ProgressEntry } from "./installText";
import type { AvailableLauncherUpdate } from "./types";

const [launcherUpdate, setLauncherUpdate] = createSignal<AvailableLauncherUpdate | null>(null);
const [dismissedUpdateVersion, setDismissedUpdateVersion] = createSignal<string | null>(null);
const [updateChecking, setUpdateChecking] = createSignal(false);
const [updateApplying, setUpdateApplying] = createSignal(false);
const [updateError, setUpdateError] = createSignal<string | null>(null);
// The running apply's last progress message, drawn as an install's is.
const [updateProgress, setUpdateProgress] = createSignal<ProgressEntry | null>(null);

// Page-lifetime state: the memo is owned by its own root, never disposed.
const visibleUpdate = createRoot(() =>
  createMemo(() => {
    const update = launcherUpdate();
    if (!update || update.latest_version === dismissedUpdateVersion()) return null;
    return update;
  }),
);

export { launcherUpdate, updateApplying, updateChecking, updateError, updateProgress, visibleUpdate };

export async function refreshLauncherUpdate(): Promise<void> {
  if (updateChecking()) return;
  // A failed apply's message outlives the checks that follow (one runs with every Library
  // refresh): it goes when the user answers it, with "Later" or another "Update now".
  setUpdateChecking(true);
  try {
    setLauncherUpdate(await api.checkLauncherUpdate());
  } catch (err) {
    console.error("checkLauncherUpdate:", errorMessage(err));
    setLauncherUpdate(null);
  } finally {
    setUpdateChecking(false);
  }
}

export async function startLauncherUpdate(): Promise<void> {
  if (updateApplying()) return;
  setUpdateApplying(true);
  setUpdateError(null);
  setUpdateProgress(null);
  const meter = new SpeedMeter();
  try {
    await api.applyLauncherUpdate((event) =>
      setUpdateProgress(event.type === "downloading" ? meter.measure(event, Date.now()) : event),
    );
    // Success leaves the banner in "Updating…": the launcher exits shortly.
  } catch (err) {
    setUpdateError(errorMessage(err));
    setUpdateApplying(false);
    setUpdateProgress(null);
  }
}

export function dismissLauncherUpdate(): void {
  const update = launcherUpdate();
  if (update) setDismissedUpdateVersion(update.latest_version);
  setUpdateError(null);
}
