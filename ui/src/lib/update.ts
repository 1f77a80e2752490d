import { createMemo, createRoot, createSignal } from "solid-js";
import { api } from "./api";
import { errorMessage } from "./format";
import type { AvailableLauncherUpdate } from "./types";

const [launcherUpdate, setLauncherUpdate] = createSignal<AvailableLauncherUpdate | null>(null);
const [dismissedUpdateVersion, setDismissedUpdateVersion] = createSignal<string | null>(null);
const [updateChecking, setUpdateChecking] = createSignal(false);
const [updateApplying, setUpdateApplying] = createSignal(false);
const [updateError, setUpdateError] = createSignal<string | null>(null);

// Page-lifetime state: the memo is owned by its own root, never disposed.
const visibleUpdate = createRoot(() =>
  createMemo(() => {
    const update = launcherUpdate();
    if (!update || update.latest_version === dismissedUpdateVersion()) return null;
    return update;
  }),
);

export { launcherUpdate, updateApplying, updateChecking, updateError, visibleUpdate };

export async function refreshLauncherUpdate(): Promise<void> {
  if (updateChecking()) return;
  setUpdateChecking(true);
  setUpdateError(null);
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
  try {
    await api.applyLauncherUpdate();
    // Success leaves the banner in "Updating…": the launcher exits shortly.
  } catch (err) {
    setUpdateError(errorMessage(err));
    setUpdateApplying(false);
  }
}

export function dismissLauncherUpdate(): void {
  const update = launcherUpdate();
  if (update) setDismissedUpdateVersion(update.latest_version);
}
