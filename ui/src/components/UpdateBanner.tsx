import { onCleanup, Show } from "solid-js";
import { formatBytes } from "../lib/format";
import {
  dismissLauncherUpdate,
  startLauncherUpdate,
  updateApplying,
  updateError,
  updateProgress,
  visibleUpdate,
} from "../lib/update";
import InstallProgress from "./InstallProgress";

// The room the docked banner takes at the window's foot, margin included, for what floats
// above it (the Library's toast).
function trackDock(el: HTMLElement) {
  const root = document.documentElement;
  const measure = () => root.style.setProperty("--qh-dock", `${el.offsetHeight + 16}px`);
  const observer = new ResizeObserver(measure);
  observer.observe(el);
  measure();
  onCleanup(() => {
    observer.disconnect();
    root.style.removeProperty("--qh-dock");
  });
}

export default function UpdateBanner() {
  return (
    <Show when={visibleUpdate()}>
      {(update) => (
        <div
          ref={trackDock}
          class="mx-4 mb-4 mt-0 py-3 pr-3 pl-4 bg-yellow-950/30 border border-yellow-800/60 rounded-lg flex items-center justify-between gap-4"
          data-testid="update-banner"
        >
          {/* The title keeps to one line and the detail moves below it as a whole. */}
          <div class="text-sm min-w-0 flex flex-wrap items-baseline gap-x-2">
            <span class="font-display tracking-wide text-yellow-200 whitespace-nowrap" data-testid="update-title">
              Launcher update available
            </span>
            <span class="font-mono text-xs text-neutral-400 whitespace-nowrap" data-testid="update-detail">
              v{update().current_version} → v{update().latest_version} · {formatBytes(update().size_bytes)}
            </span>
            {/* The download of the installer, as an install's is shown. */}
            <Show when={updateApplying() && updateProgress()}>
              {(progress) => (
                <div class="basis-full" data-testid="update-progress">
                  <InstallProgress event={progress()} />
                </div>
              )}
            </Show>
            <Show when={updateError()}>
              <div class="basis-full mt-1 text-xs text-red-300 [overflow-wrap:anywhere]" data-testid="update-error">
                {updateError()}
              </div>
            </Show>
          </div>
          <div class="flex items-center gap-2 shrink-0">
            <button
              type="button"
              class="text-xs underline text-neutral-400 hover:text-neutral-200 disabled:cursor-default"
              disabled={updateApplying()}
              onClick={() => dismissLauncherUpdate()}
            >
              Later
            </button>
            <button
              type="button"
              class="px-3 py-1 bg-yellow-700/90 hover:bg-yellow-600 text-neutral-950 font-semibold text-sm rounded disabled:opacity-60"
              disabled={updateApplying()}
              onClick={() => void startLauncherUpdate()}
            >
              {updateApplying() ? "Updating…" : "Update now"}
            </button>
          </div>
        </div>
      )}
    </Show>
  );
}
