import { A } from "@solidjs/router";
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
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
} from "../lib/install";
import { repairStatusText } from "../lib/installText";
import {
  connectorPathData,
  filterByChannel,
  installedSummary,
  repairResultText,
  verifyResultText,
  type BannerText,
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
  const rowsByVersion = createMemo(() => new Map(visibleVersions().map((r) => [r.version, r])));
  const installedCount = () => installedVersions.value()?.length ?? 0;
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
    try {
      await api.launchVersion(version);
    } catch (err) {
      setErrorText(errorMessage(err));
      if (offersRepair(err)) setRepairOffer(version);
      return;
    }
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
    on([connectorVersion, visibleVersions], () => {
      scheduleConnector();
    }),
  );

  onMount(() => {
    const timer = setInterval(refreshAll, REFRESH_INTERVAL_MS);
    window.addEventListener("resize", scheduleConnector);
    const observer = new ResizeObserver(scheduleConnector);
    if (bodyBox) observer.observe(bodyBox);
    onCleanup(() => {
      clearInterval(timer);
      window.removeEventListener("resize", scheduleConnector);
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
    onDelete: () => setPendingDelete(rowsByVersion().get(version) ?? null),
    onOpenFolder: () => void openFolder(version),
    onVerify: () => void verify(version),
    onRepair: () => void runRepair(version),
  });

  return (
    <div class="p-6 max-w-3xl">
      <div class="flex items-baseline justify-between gap-4 mb-5">
        <div class="flex items-baseline gap-3 min-w-0">
          <h1 class="font-display text-2xl tracking-wide text-neutral-100">Library</h1>
          <div class="font-sans text-xs text-neutral-400 whitespace-nowrap overflow-hidden text-ellipsis" data-testid="library-summary">
            <Show when={installedCount() > 0} fallback="No versions downloaded yet">
              <span class="text-neutral-400" data-testid="library-count">
                {installedSummary(installedCount())}
              </span>
              <span class="mx-1.5">·</span>
              <span class="font-mono text-neutral-400" data-testid="library-size">
                {formatBytes(totalDataSize.value() ?? 0)}
              </span>
              <span class="ml-1">on disk</span>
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

        <Show when={availableVersions.loaded()}>
          <Show
            when={visibleVersions().length > 0}
            fallback={
              <Show
                when={(availableVersions.value() ?? []).length > 0}
                fallback={
                  <div class={emptyListLine} data-testid="list-empty">
                    No versions in manifest.
                  </div>
                }
              >
                <div class={emptyListLine} data-testid="list-empty">
                  No versions on the <span class="font-mono text-neutral-400">{currentChannel()}</span> channel. Change
                  channel in{" "}
                  <A href="/settings" class="underline">
                    Settings
                  </A>{" "}
                  to see other builds.
                </div>
              </Show>
            }
          >
            <div class={`space-y-2 ${connectorVersion() !== null ? "pl-10" : ""}`} ref={listWrap} data-testid="version-list">
              {/* Keyed by version text, so a refresh keeps each row (its notes and menu state). */}
              <For each={visibleVersions().map((r) => r.version)}>
                {(version) => (
                  <Show when={rowsByVersion().get(version)}>
                    {(row) => (
                      <VersionRow
                        version={row()}
                        progress={installProgress()[version]}
                        repairStatus={repairStatus()[version]}
                        playBlocked={playBlocked(version)}
                        {...rowActions(version)}
                      />
                    )}
                  </Show>
                )}
              </For>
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
