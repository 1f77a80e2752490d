import { createEffect, createSignal, onMount, Show } from "solid-js";
import { Portal } from "solid-js/web";
import MessageBanner from "../components/MessageBanner";
import { useModalFocus } from "../components/modal";
import { api } from "../lib/api";
import Select from "../components/Select";
import { config, ensureConfigLoaded, saveChannel, saveManifestUrl, saveUseSteam } from "../lib/config";
import { errorMessage, formatBytes } from "../lib/format";
import { testResultMessage, type UrlMessage } from "../lib/settingsText";
import type { DataPaths } from "../lib/types";

export const channelOptions = ["qa", "stable", "nightly", "all"] as const;

const fieldLabel = "block text-xs font-medium text-neutral-400 mb-1.5 uppercase tracking-wider";
const textControl =
  "bg-neutral-900 border border-neutral-700 rounded px-2 py-1.5 text-sm font-mono text-neutral-100 focus:border-red-500 focus:outline-none";
const greyButton = "bg-neutral-800 hover:bg-neutral-700 px-3 py-1.5 rounded text-sm disabled:opacity-50";
const redButton =
  "bg-red-700 hover:bg-red-600 text-white font-medium px-3 py-1.5 rounded text-sm disabled:opacity-50";

interface DiagnosticsState {
  busy: boolean;
  path?: string;
  error?: string;
}

export default function Settings() {
  const [folderPaths, setFolderPaths] = createSignal<DataPaths | null>(null);
  const [urlText, setUrlText] = createSignal("");
  const [urlTesting, setUrlTesting] = createSignal(false);
  const [urlSaving, setUrlSaving] = createSignal(false);
  const [urlMessage, setUrlMessage] = createSignal<UrlMessage | null>(null);
  const [channelError, setChannelError] = createSignal<string | null>(null);
  const [steamError, setSteamError] = createSignal<string | null>(null);
  const [uninstallOpen, setUninstallOpen] = createSignal(false);
  const [removeDataChoice, setRemoveDataChoice] = createSignal(true);
  const [dataSizeBytes, setDataSizeBytes] = createSignal<number | null>(null);
  const [uninstalling, setUninstalling] = createSignal(false);
  const [uninstallError, setUninstallError] = createSignal<string | null>(null);
  const [diagnosticsState, setDiagnosticsState] = createSignal<DiagnosticsState>({ busy: false });

  onMount(async () => {
    await ensureConfigLoaded();
    try {
      setFolderPaths(await api.getPaths());
    } catch (err) {
      setUrlMessage({ ok: false, text: errorMessage(err) });
    }
  });

  // The field shows the stored URL as soon as it is known, and again whenever it is emptied.
  createEffect(() => {
    const cfg = config();
    if (cfg && urlText() === "") setUrlText(cfg.manifest_base_url);
  });

  async function onSave() {
    setUrlSaving(true);
    setUrlMessage(null);
    try {
      await saveManifestUrl(urlText());
      setUrlMessage({ ok: true, text: "Saved" });
    } catch (err) {
      setUrlMessage({ ok: false, text: errorMessage(err) });
    } finally {
      setUrlSaving(false);
    }
  }

  async function onTest() {
    setUrlTesting(true);
    setUrlMessage(null);
    try {
      // Stored first, and kept stored even when the test fails.
      await saveManifestUrl(urlText());
      setUrlMessage(testResultMessage(await api.fetchManifest(true)));
    } catch (err) {
      setUrlMessage({ ok: false, text: errorMessage(err) });
    } finally {
      setUrlTesting(false);
    }
  }

  // A failed save puts the control back to the stored value and says why.
  // The box shows the stored channel, so a refused change leaves it showing the old one.
  async function onChannelChange(name: string) {
    setChannelError(null);
    try {
      await saveChannel(name);
    } catch (err) {
      setChannelError(errorMessage(err));
    }
  }

  async function onSteamChange(box: HTMLInputElement) {
    setSteamError(null);
    try {
      await saveUseSteam(box.checked);
    } catch (err) {
      box.checked = config()?.use_steam ?? box.checked;
      setSteamError(errorMessage(err));
    }
  }

  async function onDiagnostics() {
    setDiagnosticsState({ busy: true });
    try {
      setDiagnosticsState({ busy: false, path: await api.createDiagnosticsBundle() });
    } catch (err) {
      setDiagnosticsState({ busy: false, error: errorMessage(err) });
    }
  }

  function openUninstall() {
    setUninstallError(null);
    setDataSizeBytes(null);
    setUninstallOpen(true);
    api.getDataSize().then(setDataSizeBytes, () => {});
  }

  function closeUninstall() {
    if (!uninstalling()) setUninstallOpen(false);
  }

  async function onUninstall() {
    setUninstalling(true);
    setUninstallError(null);
    try {
      await api.uninstallLauncher(removeDataChoice());
      // The launcher exits shortly; the dialog stays as it is until then.
    } catch (err) {
      setUninstallError(errorMessage(err));
      setUninstalling(false);
    }
  }

  // Focus starts on Cancel, the safe answer; Escape cancels unless the uninstall is running.
  function UninstallDialog() {
    let box: HTMLDivElement | undefined;
    let cancelButton: HTMLButtonElement | undefined;
    useModalFocus(() => box, {
      onCancel: closeUninstall,
      canCancel: () => !uninstalling(),
      initialFocus: () => cancelButton,
    });
    return (
      <Portal>
        <div
          class="fixed inset-0 z-50 flex items-center justify-center bg-black/70 backdrop-blur-sm"
          data-testid="uninstall-overlay"
          onClick={(e) => {
            if (e.target === e.currentTarget) closeUninstall();
          }}
        >
          <div
            ref={box}
            role="dialog"
            aria-modal="true"
            aria-labelledby="uninstall-title"
            class="bg-neutral-900 border border-neutral-700 rounded-lg shadow-2xl shadow-black/80 p-6 max-w-md w-full mx-4"
          >
            <h2 id="uninstall-title" class="font-display text-lg tracking-wide text-neutral-100">
              Uninstall the launcher?
            </h2>
            <p class="mt-2 text-sm text-neutral-400">Removes the launcher app from your system.</p>
            <label class="mt-4 flex items-start gap-3 cursor-pointer select-none">
              <input
                type="checkbox"
                class="mt-0.5 w-4 h-4 accent-red-600"
                checked={removeDataChoice()}
                data-testid="uninstall-remove-data"
                disabled={uninstalling()}
                onChange={(e) => setRemoveDataChoice(e.currentTarget.checked)}
              />
              <span class="text-sm text-neutral-200">
                Also delete all launcher data: game versions, settings and logs
                <Show when={dataSizeBytes() !== null}>
                  <span class="ml-1 text-neutral-400" data-testid="data-size">
                    ({formatBytes(dataSizeBytes() as number)} of game files)
                  </span>
                </Show>
              </span>
            </label>
            <Show when={uninstallError()}>
              <MessageBanner tone="error" size="compact" class="mt-3" testid="uninstall-error">
                {uninstallError()}
              </MessageBanner>
            </Show>
            <div class="mt-6 flex justify-end gap-2">
              <button
                type="button"
                class="bg-neutral-800 hover:bg-neutral-700 text-neutral-200 px-4 py-1.5 rounded text-sm disabled:opacity-50"
                disabled={uninstalling()}
                ref={cancelButton}
                onClick={closeUninstall}
              >
                Cancel
              </button>
              <button
                type="button"
                class="bg-red-700 hover:bg-red-600 text-white font-semibold px-4 py-1.5 rounded text-sm shadow shadow-red-950/50 disabled:opacity-60"
                disabled={uninstalling()}
                onClick={() => void onUninstall()}
              >
                {uninstalling() ? "Uninstalling…" : "Uninstall"}
              </button>
            </div>
          </div>
        </div>
      </Portal>
    );
  }

  return (
    <div class="p-6 max-w-2xl space-y-7">
      <h1 class="font-display text-2xl tracking-wide text-neutral-100">Settings</h1>

      <section>
        <label class={fieldLabel} for="manifest-url">
          Manifest Base URL
        </label>
        <div class="flex gap-2">
          <input
            id="manifest-url"
            type="url"
            class={`${textControl} flex-1 min-w-0`}
            placeholder="https://releases.example.com/quillhaven/binaries/"
            value={urlText()}
            onInput={(e) => {
              setUrlText(e.currentTarget.value);
              // An emptied field was refilled above; make sure the field shows it.
              if (e.currentTarget.value !== urlText()) e.currentTarget.value = urlText();
            }}
          />
          <button
            type="button"
            class={greyButton}
            disabled={urlTesting() || urlText() === ""}
            onClick={() => void onTest()}
          >
            {urlTesting() ? "Testing…" : "Test"}
          </button>
          <button
            type="button"
            class={redButton}
            disabled={urlSaving() || urlText() === ""}
            onClick={() => void onSave()}
          >
            {urlSaving() ? "…" : "Save"}
          </button>
        </div>
        <Show when={urlMessage()}>
          {(msg) => (
            <div
              class={`mt-2 text-xs ${msg().ok ? "text-green-400" : "text-red-400"}`}
              data-testid="url-message"
            >
              {msg().text}
            </div>
          )}
        </Show>
      </section>

      <Show when={config()}>
        {(cfg) => (
          <>
            <section>
              <label class={fieldLabel} for="channel">
                Channel
              </label>
              <Select
                id="channel"
                class={`${textControl} w-48`}
                value={cfg().channel ?? ""}
                options={channelOptions.map((name) => ({ value: name, label: name }))}
                onChange={(name) => void onChannelChange(name)}
              />
              <Show when={channelError()}>
                <div class="mt-2 text-xs text-red-400" data-testid="channel-error">
                  {channelError()}
                </div>
              </Show>
            </section>

            <section>
              <label class="flex items-center gap-3 cursor-pointer select-none">
                <input
                  type="checkbox"
                  class="w-4 h-4 accent-red-600"
                  checked={cfg().use_steam}
                  onChange={(e) => void onSteamChange(e.currentTarget)}
                />
                <span class="text-sm text-neutral-200">Use Steam</span>
              </label>
              <div class="mt-0.5 text-[11px] text-neutral-400" data-testid="steam-hint">
                When off, the game is launched with <code class="font-mono text-neutral-400">--no-steam</code>.
              </div>
              <Show when={steamError()}>
                <div class="mt-2 text-xs text-red-400" data-testid="steam-error">
                  {steamError()}
                </div>
              </Show>
            </section>
          </>
        )}
      </Show>

      <section>
        <div class={fieldLabel}>Storage</div>
        <Show when={folderPaths()}>
          {(paths) => (
            <div class="flex items-center gap-2">
              <code
                class="flex-1 min-w-0 text-xs text-neutral-300 bg-neutral-900 border border-neutral-800 rounded px-2 py-1.5 font-mono break-all"
                data-testid="versions-dir"
              >
                {paths().versions_dir}
              </code>
              <button
                type="button"
                class={`${greyButton} shrink-0`}
                onClick={() => void api.openVersionsFolder().catch(() => {})}
              >
                Open
              </button>
            </div>
          )}
        </Show>
        <div class="mt-2 text-[11px] text-neutral-400 flex flex-wrap items-center gap-3">
          <button
            type="button"
            class="underline hover:text-neutral-200"
            onClick={() => void api.openLogsFolder().catch(() => {})}
            data-testid="open-logs"
          >
            Open logs folder
          </button>
          <button
            type="button"
            class="underline hover:text-neutral-200 disabled:opacity-50"
            disabled={diagnosticsState().busy}
            onClick={() => void onDiagnostics()}
            data-testid="create-diagnostics"
          >
            {diagnosticsState().busy ? "Creating diagnostics..." : "Create diagnostics bundle"}
          </button>
          <Show when={diagnosticsState().path}>
            {(bundle) => (
              <>
                {/* Selectable, so that the path can be copied into a report. */}
                <code class="font-sans text-neutral-400 break-all select-text cursor-text" data-testid="diagnostics-path">
                  {bundle()}
                </code>
                <button
                  type="button"
                  class="underline hover:text-neutral-200"
                  onClick={() => void api.revealItemInDir(bundle()).catch(() => {})}
                  data-testid="diagnostics-open"
                >
                  Open folder
                </button>
              </>
            )}
          </Show>
          <Show when={diagnosticsState().error}>
            <span class="text-red-400" data-testid="diagnostics-error">
              {diagnosticsState().error}
            </span>
          </Show>
        </div>
      </section>

      <section class="pt-6 border-t border-neutral-800/60">
        <button
          type="button"
          class="text-xs underline text-neutral-400 hover:text-red-400"
          onClick={openUninstall}
          data-testid="uninstall-open"
        >
          Uninstall Quillhaven Launcher
        </button>
      </section>

      <Show when={uninstallOpen()}>
        <UninstallDialog />
      </Show>
    </div>
  );
}
