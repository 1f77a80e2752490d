import { A } from "@solidjs/router";
import { createComputed, createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { Portal } from "solid-js/web";
import { api } from "../lib/api";
import { currentChannel, lastPlayedVersion, saveLastPlayed } from "../lib/config";
import { offersRepair } from "../lib/errors";
import { errorMessage, formatBytes } from "../lib/format";
import {
  deleteInstalledVersion,
  installGeneration,
  isInstallBusy,
  installProgress,
  requestCancel,
  requestInstall,
  settleInstalled,
} from "../lib/install";
import { earlyExitText, launchedGames, pendingEarlyExit, takeEarlyExit, trackLaunch } from "../lib/games";
import { repairStatusText } from "../lib/installText";
import {
  connectorPathData,
  filterByChannel,
  installedSummary,
  libraryRows,
  repairResultText,
  verifyResultText,
  type BannerText,
  type LibraryRow,
} from "../lib/library";
import { createLoaded } from "../lib/loaded";
import type { AvailableVersion } from "../lib/types";
import { refreshLauncherUpdate } from "../lib/update";
import MessageBanner from "../components/MessageBanner";
import ScreenDock from "../components/ScreenDock";
import ConfirmDialog from "./library/ConfirmDialog";
import LastPlayedCard from "./library/LastPlayedCard";
import ManifestErrorBox from "./library/ManifestErrorBox";
import VersionRow from "./library/VersionRow";

export const REFRESH_INTERVAL_MS = 10_000;
export const TOAST_MS = 1_000;
// Only the rows in view, and this far above and below it, are in the page: a channel of a
// thousand versions costs what a screenful costs. A row not yet drawn counts as tall as the
// drawn ones are on average (this, before any was drawn).
export const OVERSCAN_PX = 900;
export const ROW_ESTIMATE_PX = 84;

const emptyListLine = "text-sm text-neutral-500";

export default function Library() {
  const availableVersions = createLoaded(() => api.listAvailable());
  const installedVersions = createLoaded(() => api.listInstalled());
  const totalDataSize = createLoaded(() => api.getDataSize());

  const [errorText, setErrorText] = createSignal<string | null>(null);
  const [successText, setSuccessText] = createSignal<string | null>(null);
  const [repairOffer, setRepairOffer] = createSignal<string | null>(null);
  const [repairStatus, setRepairStatus] = createSignal<Record<string, string>>({});
  const [pendingDelete, setPendingDelete] = createSignal<AvailableVersion | null>(null);
  const [deleting, setDeleting] = createSignal<ReadonlySet<string>>(new Set());
  // The back end refuses a launch while the version's files are being changed; Play is not
  // offered then.
  const playBlocked = (version: string) =>
    isInstallBusy(version) || repairStatus()[version] !== undefined || deleting().has(version);
  const [toastText, setToastText] = createSignal<string | null>(null);
  const [connectorPath, setConnectorPath] = createSignal("");

  const visibleVersions = createMemo(() => filterByChannel(availableVersions.value() ?? [], currentChannel()));
  // Installed versions the listing does not name come after it, once the listing has answered
  // (or failed): before that they would only jump up into the list.
  const listingSettled = () => availableVersions.loaded() || availableVersions.error() !== undefined;
  const allRows = createMemo(() =>
    libraryRows(visibleVersions(), listingSettled() ? (installedVersions.value() ?? []) : []),
  );
  // Reconciled by version: a refresh that changes nothing touches no row, and a changed
  // row keeps its notes and menu state.
  const [rows, setRows] = createStore<LibraryRow[]>([]);
  createComputed(() => setRows(reconcile(allRows(), { key: "version" })));
  const installedCount = () => installedVersions.value()?.length ?? 0;
  const runningFlags = createMemo(
    () => new Set((installedVersions.value() ?? []).filter((r) => r.running).map((r) => r.version)),
  );
  const isRunning = (version: string) => launchedGames()[version] !== undefined || runningFlags().has(version);
  const lastPlayed = createMemo(() => {
    const version = lastPlayedVersion();
    if (!version || !(installedVersions.value() ?? []).some((r) => r.version === version)) return null;
    const row = (availableVersions.value() ?? []).find((r) => r.version === version);
    return { version, released_at: row?.released_at ?? null };
  });
  const connectorVersion = createMemo(() => {
    const lp = lastPlayed();
    return lp && visibleVersions().some((r) => r.version === lp.version) ? lp.version : null;
  });

  const loadAll = () => {
    availableVersions.reload();
    installedVersions.reload();
    totalDataSize.reload();
  };
  const refreshAll = () => {
    loadAll();
    void refreshLauncherUpdate();
  };
  // Shown, and again whenever an install ends or a version is deleted.
  createEffect(on(installGeneration, loadAll));
  // A finished install's row shows Play from its Done on; the Done goes once the row's own list
  // names the version installed (the listing for a listed row, the install list for an unlisted
  // one), so that the row never falls back on a list that has not caught up.
  createEffect(() => {
    const listed = availableVersions.value() ?? [];
    const named = new Set(listed.map((r) => r.version));
    const installed = new Set(listed.filter((r) => r.installed).map((r) => r.version));
    for (const r of installedVersions.value() ?? []) if (!named.has(r.version)) installed.add(r.version);
    settleInstalled(installed);
  });
  // A game's end seen here is asked for again at once, so that its row leaves "Running".
  createEffect(
    on(
      () => Object.keys(launchedGames()).length,
      (now, before) => {
        if (before !== undefined && now < before) installedVersions.reload();
      },
    ),
  );
  createEffect(() => {
    if (pendingEarlyExit() === null) return;
    const exit = takeEarlyExit();
    if (exit === null) return;
    setSuccessText(null);
    setErrorText(earlyExitText(exit));
  });

  // The drawn window of rows. Heights are measured as rows are drawn, by version, so a row keeps
  // its height over a refresh; `viewport` is the scroller's view in the list's own coordinates.
  const heights = new Map<string, number>();
  let measuredSum = 0;
  const [heightsChanged, setHeightsChanged] = createSignal(0);
  const [viewport, setViewport] = createSignal({ top: 0, bottom: typeof window === "undefined" ? 800 : window.innerHeight });
  const estimate = () => (heights.size > 0 ? measuredSum / heights.size : ROW_ESTIMATE_PX);
  const offsets = createMemo(() => {
    heightsChanged();
    const guess = estimate();
    const off = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) off[i + 1] = off[i] + (heights.get(rows[i].version) ?? guess);
    return off;
  });
  // The first index whose row ends below `y`.
  const rowAt = (off: Float64Array, y: number) => {
    let lo = 0;
    let hi = off.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (off[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const drawnRange = createMemo(
    () => {
      const off = offsets();
      const n = off.length - 1;
      const { top, bottom } = viewport();
      const start = Math.min(n, rowAt(off, Math.max(0, top - OVERSCAN_PX)));
      const end = Math.min(n, rowAt(off, bottom + OVERSCAN_PX) + 1);
      return { start, end };
    },
    { start: 0, end: 0 },
    { equals: (a, b) => a.start === b.start && a.end === b.end },
  );
  const drawnRows = createMemo(() => rows.slice(drawnRange().start, drawnRange().end));
  const spaceAbove = () => offsets()[drawnRange().start];
  const spaceBelow = () => {
    const off = offsets();
    return off[off.length - 1] - off[drawnRange().end];
  };
  const rowSizes = new ResizeObserver((entries) => {
    let changed = false;
    for (const e of entries) {
      const el = e.target as HTMLElement;
      const version = el.dataset.rowKey;
      if (version === undefined || !el.isConnected) continue;
      const h = el.getBoundingClientRect().height;
      const before = heights.get(version);
      if (before === h) continue;
      measuredSum += h - (before ?? 0);
      heights.set(version, h);
      changed = true;
    }
    if (changed) setHeightsChanged((n) => n + 1);
  });
  let scroller: HTMLElement | null = null;
  let viewFrame: number | undefined;
  const measureView = () => {
    viewFrame = undefined;
    if (!live || !listWrap || !scroller) return;
    const top = scroller.getBoundingClientRect().top - listWrap.getBoundingClientRect().top;
    setViewport({ top, bottom: top + scroller.clientHeight });
  };
  const scheduleView = () => {
    if (viewFrame === undefined) viewFrame = requestAnimationFrame(measureView);
  };
  const setRepairLine = (version: string, text: string | undefined) =>
    setRepairStatus((prev) => {
      const next = { ...prev };
      if (text === undefined) delete next[version];
      else next[version] = text;
      return next;
    });

  // A result sets one banner; a red one also clears the green one.
  const showBanner = (text: BannerText) => {
    if ("success" in text) setSuccessText(text.success);
    else {
      setErrorText(text.error);
      setSuccessText(null);
    }
  };

  async function playVersion(version: string) {
    setErrorText(null);
    setSuccessText(null);
    setRepairOffer(null);
    let pid: number;
    try {
      pid = await api.launchVersion(version);
    } catch (err) {
      setErrorText(errorMessage(err));
      if (offersRepair(err)) setRepairOffer(version);
      return;
    }
    if (typeof pid === "number") trackLaunch(version, pid);
    saveLastPlayed(version).catch((err) => console.error("setLastPlayed:", err));
  }

  async function verify(version: string) {
    setErrorText(null);
    setSuccessText(null);
    try {
      showBanner(verifyResultText(version, await api.verifyVersion(version)));
    } catch (err) {
      setErrorText(errorMessage(err));
    }
  }

  async function runRepair(version: string) {
    setErrorText(null);
    setSuccessText(null);
    setRepairOffer(null);
    setRepairLine(version, "Repairing...");
    try {
      const report = await api.repairVersion(version, (event) => setRepairLine(version, repairStatusText(event)));
      showBanner(repairResultText(version, report));
      refreshAll();
    } catch (err) {
      setSuccessText(null);
      setErrorText(errorMessage(err));
    } finally {
      setRepairLine(version, undefined);
    }
  }

  async function openFolder(version: string) {
    try {
      await api.openInstallFolder(version);
    } catch (err) {
      setErrorText(errorMessage(err));
    }
  }

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  function showToast(text: string) {
    clearTimeout(toastTimer);
    setToastText(text);
    toastTimer = setTimeout(() => setToastText(null), TOAST_MS);
  }

  async function confirmDelete() {
    const row = pendingDelete();
    setPendingDelete(null);
    if (!row) return;
    setDeleting((prev) => new Set(prev).add(row.version));
    try {
      await deleteInstalledVersion(row.version);
      showToast(`Deleted ${row.version}`);
    } catch (err) {
      setErrorText(errorMessage(err));
    } finally {
      setDeleting((prev) => {
        const next = new Set(prev);
        next.delete(row.version);
        return next;
      });
    }
  }

  // The connector is measured in an animation frame, never while rendering.
  let bodyBox: HTMLDivElement | undefined;
  let cardWrap: HTMLDivElement | undefined;
  let listWrap: HTMLDivElement | undefined;
  let live = true;
  onCleanup(() => {
    if (viewFrame !== undefined) cancelAnimationFrame(viewFrame);
    rowSizes.disconnect();
  });
  function drawConnector() {
    if (!live) return;
    const version = connectorVersion();
    if (version === null || !bodyBox || !cardWrap || !listWrap || !cardWrap.isConnected || !listWrap.isConnected) {
      setConnectorPath("");
      return;
    }
    const row = listWrap.querySelector(`[data-version="${CSS.escape(version)}"]`);
    if (!row) {
      setConnectorPath("");
      return;
    }
    setConnectorPath(
      connectorPathData(bodyBox.getBoundingClientRect(), cardWrap.getBoundingClientRect(), row.getBoundingClientRect()),
    );
  }
  const scheduleConnector = () => requestAnimationFrame(drawConnector);
  createEffect(
    on([connectorVersion, visibleVersions, drawnRange], () => {
      scheduleConnector();
    }),
  );

  onMount(() => {
    const timer = setInterval(refreshAll, REFRESH_INTERVAL_MS);
    window.addEventListener("resize", scheduleConnector);
    const observer = new ResizeObserver(() => {
      scheduleConnector();
      scheduleView();
    });
    if (bodyBox) observer.observe(bodyBox);
    // The screen's own scroller, from the page shell.
    scroller = bodyBox?.closest<HTMLElement>("[data-testid=screen-scroll]") ?? document.scrollingElement as HTMLElement | null;
    scroller?.addEventListener("scroll", scheduleView, { passive: true });
    window.addEventListener("resize", scheduleView);
    scheduleView();
    onCleanup(() => {
      clearInterval(timer);
      window.removeEventListener("resize", scheduleConnector);
      window.removeEventListener("resize", scheduleView);
      scroller?.removeEventListener("scroll", scheduleView);
      observer.disconnect();
    });
  });
  onCleanup(() => {
    live = false;
    clearTimeout(toastTimer);
  });

  const rowActions = (version: string) => ({
    onInstall: () => requestInstall(version),
    onCancel: () => void requestCancel(version),
    onLaunch: () => void playVersion(version),
    onDelete: () => setPendingDelete(rows.find((r) => r.version === version) ?? null),
    onOpenFolder: () => void openFolder(version),
    onVerify: () => void verify(version),
    onRepair: () => void runRepair(version),
  });

  return (
    <div class="p-6 max-w-3xl min-w-0">
      <div class="flex items-baseline justify-between gap-4 mb-5">
        <div class="flex items-baseline gap-3 min-w-0">
          <h1 class="font-display text-2xl tracking-wide text-neutral-100">Library</h1>
          <div class="font-sans text-xs text-neutral-400 whitespace-nowrap overflow-hidden text-ellipsis" data-testid="library-summary">
            {/* Until the install list has answered the summary tells nothing: "No versions
                downloaded yet" is for an empty list, and a size not yet measured is no 0 B. */}
            <Show
              when={installedVersions.loaded()}
              fallback={<span data-testid="library-loading">{installedVersions.error() === undefined ? "Loading…" : ""}</span>}
            >
              <Show when={installedCount() > 0} fallback="No versions downloaded yet">
                <span class="text-neutral-400" data-testid="library-count">
                  {installedSummary(installedCount())}
                </span>
                <Show when={totalDataSize.loaded()}>
                  <span class="mx-1.5">·</span>
                  <span class="font-mono text-neutral-400" data-testid="library-size">
                    {formatBytes(totalDataSize.value() ?? 0)}
                  </span>
                  <span class="ml-1">on disk</span>
                </Show>
              </Show>
            </Show>
          </div>
        </div>
        <button
          type="button"
          class="font-sans text-xs underline text-neutral-400 hover:text-neutral-200 shrink-0"
          onClick={refreshAll}
          data-testid="library-refresh"
        >
          Refresh
        </button>
      </div>

      <div class="relative" ref={bodyBox} data-testid="library-body">
        <Show when={lastPlayed()}>
          {(lp) => (
            <div ref={cardWrap}>
              <LastPlayedCard
                version={lp().version}
                releasedAt={lp().released_at}
                playBlocked={playBlocked(lp().version)}
                running={isRunning(lp().version)}
                onPlay={() => void playVersion(lp().version)}
              />
            </div>
          )}
        </Show>
        <Show when={connectorPath() !== ""}>
          <svg class="absolute inset-0 w-full h-full pointer-events-none overflow-visible" data-testid="connector">
            <defs>
              <marker
                id="treeArrow"
                markerWidth="8"
                markerHeight="8"
                refX="7"
                refY="4"
                orient="auto"
                markerUnits="userSpaceOnUse"
              >
                <path d="M 0 0 L 8 4 L 0 8 z" fill="rgb(234 179 8 / 0.85)" />
              </marker>
            </defs>
            <path
              d={connectorPath()}
              fill="none"
              stroke="rgb(234 179 8 / 0.6)"
              stroke-width="1.5"
              stroke-linecap="round"
              marker-end="url(#treeArrow)"
              data-testid="connector-path"
            />
          </svg>
        </Show>
        {/* While the connector runs down to a row, the messages between the card and the list
            sit right of it, as the rows do, so that the line never crosses their text. */}
        <div class={connectorVersion() !== null ? "pl-10" : ""} data-testid="library-messages">
          <Show when={availableVersions.error() !== undefined}>
            <ManifestErrorBox error={availableVersions.error()} />
          </Show>
          {/* A failed listing or size keeps its last answer on screen; the failure is only named. */}
          <Show when={installedVersions.error() !== undefined}>
            <div class="mb-2 text-xs text-red-300" data-testid="installed-error">
              Could not list the downloaded versions: {errorMessage(installedVersions.error())}
            </div>
          </Show>
          <Show when={totalDataSize.error() !== undefined}>
            <div class="mb-2 text-xs text-red-300" data-testid="size-error">
              Could not measure the data on disk: {errorMessage(totalDataSize.error())}
            </div>
          </Show>
        </div>

        <Show when={listingSettled()}>
          {/* Unlisted installs still follow a line that says the listing names none. */}
          <Show when={availableVersions.loaded() && visibleVersions().length === 0}>
            <Show
              when={(availableVersions.value() ?? []).length > 0}
              fallback={
                <div class={`${emptyListLine} mb-2`} data-testid="list-empty">
                  No versions in manifest.
                </div>
              }
            >
              <div class={`${emptyListLine} mb-2`} data-testid="list-empty">
                No versions on the <span class="font-mono text-neutral-400">{currentChannel()}</span> channel. Change
                channel in{" "}
                <A href="/settings" class="underline">
                  Settings
                </A>{" "}
                to see other builds.
              </div>
            </Show>
          </Show>
          <Show when={rows.length > 0}>
            <div class={connectorVersion() !== null ? "pl-10" : ""} ref={listWrap} data-testid="version-list">
              <div style={{ height: `${spaceAbove()}px` }} data-testid="rows-above" />
              <For each={drawnRows()}>
                {(row) => (
                  <div
                    class="pb-2"
                    data-row-key={row.version}
                    ref={(el) => {
                      rowSizes.observe(el);
                      onCleanup(() => rowSizes.unobserve(el));
                    }}
                  >
                    <VersionRow
                      version={row}
                      unlisted={row.unlisted}
                      progress={installProgress()[row.version]}
                      repairStatus={repairStatus()[row.version]}
                      playBlocked={playBlocked(row.version)}
                      running={isRunning(row.version)}
                      {...rowActions(row.version)}
                    />
                  </div>
                )}
              </For>
              <div style={{ height: `${spaceBelow()}px` }} data-testid="rows-below" />
            </div>
          </Show>
        </Show>
      </div>

      {/* The answers of the row actions come and go: docked below the view, they never move a
          row under the pointer nor cover one. */}
      <Show when={errorText() !== null || successText() !== null}>
        <ScreenDock class={connectorVersion() !== null ? "pl-16" : ""} testid="library-banners">
          <Show when={errorText()}>
            <div class="rounded bg-neutral-950">
              <MessageBanner
                tone="error"
                size="sm"
                testid="error-banner"
                textTestid="error-text"
                action={
                  <Show when={repairOffer()}>
                    {(version) => (
                      <button
                        type="button"
                        class="shrink-0 px-3 py-1 bg-red-700 hover:bg-red-600 text-white font-semibold text-xs rounded"
                        onClick={() => void runRepair(version())}
                        data-testid="error-repair"
                      >
                        Repair
                      </button>
                    )}
                  </Show>
                }
              >
                {errorText()}
              </MessageBanner>
            </div>
          </Show>
          <Show when={successText()}>
            <div class="rounded bg-neutral-950">
              <MessageBanner tone="success" size="sm" testid="success-banner">
                {successText()}
              </MessageBanner>
            </div>
          </Show>
        </ScreenDock>
      </Show>

      <ConfirmDialog
        open={pendingDelete() !== null}
        title="Delete this version?"
        message={`Removes the downloaded files for ${pendingDelete()?.version ?? ""} from your disk.`}
        confirmText="Delete"
        variant="danger"
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
      <Portal>
        <Show when={toastText()}>
          <div
            class="fixed right-6 z-50 px-3 py-1.5 rounded bg-neutral-800/95 border border-neutral-700/80 text-xs font-sans text-neutral-200 shadow-lg shadow-black/40 pointer-events-none animate-toast-pop"
            // Above the update banner docked at the window's foot, never over its buttons.
            style={{ bottom: "calc(1.5rem + var(--qh-dock, 0px))" }}
            data-testid="toast"
          >
            {toastText()}
          </div>
        </Show>
      </Portal>
    </div>
  );
}
