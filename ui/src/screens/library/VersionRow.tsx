import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import InstallProgress from "../../components/InstallProgress";
import { isTabKey, menuKeyTarget } from "../../lib/focus";
import { cancelArmed } from "../../lib/install";
import type { ProgressEntry } from "../../lib/installText";
import { hasNotes, rowMetaText } from "../../lib/library";
import type { AvailableVersion } from "../../lib/types";
import { CheckIcon, DotsIcon, FolderIcon, PlayIcon, TrashIcon, WrenchIcon } from "./icons";
import ReleaseNotes from "./ReleaseNotes";

export function RowMenuItem(props: { icon: JSX.Element; children: JSX.Element; danger?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      class={`w-full flex items-center px-3 py-2 text-sm text-left transition-colors ${
        props.danger
          ? "text-red-300 hover:text-red-100 hover:bg-red-950/70"
          : "text-neutral-300 hover:text-neutral-100 hover:bg-neutral-800/90"
      }`}
      onClick={() => props.onClick()}
    >
      <span class="w-5 flex items-center justify-center opacity-80 mr-2.5">{props.icon}</span>
      {props.children}
    </button>
  );
}

const badge = "text-[10px] uppercase font-medium tracking-wider px-1.5 py-0.5 rounded";

export interface VersionRowProps {
  version: AvailableVersion;
  progress?: ProgressEntry;
  repairStatus?: string;
  // An install, repair or delete of the version runs: Play is not offered.
  playBlocked?: boolean;
  // Installed, but not named by the current listing.
  unlisted?: boolean;
  // A game of this version runs: Play reads "Running".
  running?: boolean;
  onInstall: () => void;
  onCancel: () => void;
  onLaunch: () => void;
  onDelete: () => void;
  onOpenFolder: () => void;
  onVerify: () => void;
  onRepair: () => void;
}

export default function VersionRow(props: VersionRowProps) {
  const [notesShown, setNotesShown] = createSignal(false);
  const [menuOpen, setMenuOpen] = createSignal(false);
  let menuBox: HTMLDivElement | undefined;
  let menuButton: HTMLButtonElement | undefined;
  let menu: HTMLDivElement | undefined;
  let downloadClickAt: number | undefined;

  const menuItems = () => [...(menu?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
  // An open menu holds the focus on its items; closing it from the keyboard gives the focus
  // back to its button.
  createEffect(
    on(menuOpen, (isOpen) => {
      if (!isOpen) return;
      // The bottom row's menu opens past the view's foot: the whole of it is brought in.
      menu?.scrollIntoView({ block: "nearest" });
      menuItems()[0]?.focus({ preventScroll: true });
    }),
  );
  const closeMenu = (refocus: boolean) => {
    setMenuOpen(false);
    if (refocus) menuButton?.focus();
  };

  const onPointer = (e: PointerEvent) => {
    if (menuOpen() && menuBox && !menuBox.contains(e.target as Node)) setMenuOpen(false);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && menuOpen()) closeMenu(menuBox?.contains(document.activeElement) ?? false);
  };
  // Listening only while the menu is open: a thousand rows would otherwise each hear every
  // press on the page, and the closed menu has nothing to do with it.
  createEffect(
    on(menuOpen, (isOpen) => {
      if (!isOpen) return;
      document.addEventListener("pointerdown", onPointer);
      document.addEventListener("keydown", onKey);
      onCleanup(() => {
        document.removeEventListener("pointerdown", onPointer);
        document.removeEventListener("keydown", onKey);
      });
    }),
  );
  const onMenuKey = (e: KeyboardEvent) => {
    const items = menuItems();
    const next = menuKeyTarget(e.key, items.length, items.indexOf(document.activeElement as HTMLElement));
    if (next !== null) {
      // Arrows move between the items; they never scroll the page behind.
      e.preventDefault();
      items[next].focus();
    } else if (isTabKey(e)) {
      e.preventDefault();
      closeMenu(true);
    }
  };

  // The focus goes back to the menu's button first, so that a dialog the item opens returns
  // it there when it closes.
  const choose = (action: () => void) => () => {
    closeMenu(true);
    action();
  };
  const v = () => props.version;
  const busy = () => props.progress !== undefined && props.progress.type !== "done" && props.progress.type !== "failed";
  // A finished install is installed from its Done on, before the lists say so.
  const installed = () => v().installed || props.progress?.type === "done";

  // The action button changes under the focus (Download, Cancel, Play): when the focus was on
  // it, it goes to the one that takes its place rather than to the page.
  let actions: HTMLDivElement | undefined;
  let keepActionFocus = false;
  const action = () => (installed() ? "play" : busy() ? "cancel" : "download");
  createEffect(
    on(action, () => {
      if (!keepActionFocus || !actions) return;
      const active = document.activeElement;
      if (active && active !== document.body && active.isConnected) return;
      actions.querySelector<HTMLElement>("button")?.focus();
    }),
  );

  return (
    <div
      class={`p-3 pl-4 rounded-lg border border-l-2 min-w-0 bg-neutral-900/70 hover:bg-neutral-900 border-neutral-800/70 hover:border-neutral-700 transition-colors ${
        // Named for the hover state too, or the row's hover border would turn the marker grey.
        installed() ? "border-l-red-500/70 hover:border-l-red-500/70" : "border-l-neutral-700 hover:border-l-neutral-700"
      }`}
      data-version={v().version}
      data-testid="version-row"
    >
      <div class="flex items-start justify-between gap-4">
        <div class="min-w-0 flex-1">
          <div class="flex flex-wrap items-baseline gap-2">
            <span class="min-w-0 [overflow-wrap:anywhere] font-serif text-lg font-medium text-neutral-100" data-testid="row-version">
              {v().version}
            </span>
            <Show when={v().channel}>
              <span class={`${badge} text-neutral-400 bg-neutral-800/80`} data-testid="badge-channel">
                {v().channel}
              </span>
            </Show>
            <Show when={installed()}>
              <span class={`${badge} text-red-300 bg-red-900/50`} data-testid="badge-downloaded">
                downloaded
              </span>
            </Show>
            <Show when={props.unlisted}>
              <span class={`${badge} text-neutral-300 bg-neutral-800/80`} data-testid="badge-unlisted">
                not offered by the channel
              </span>
            </Show>
            <Show when={v().yanked}>
              <span class={`${badge} text-red-300 bg-red-900/40`} data-testid="badge-yanked">
                yanked
              </span>
            </Show>
          </div>
          <div class="font-sans text-xs text-neutral-400 mt-0.5 flex flex-wrap gap-3">
            <span data-testid="row-meta">
              {rowMetaText({ unlisted: props.unlisted === true, released_at: v().released_at, size_bytes: v().size_bytes })}
            </span>
            <Show when={hasNotes(v().release_notes_md)}>
              <button
                type="button"
                class="underline text-neutral-400 hover:text-neutral-200"
                onClick={() => setNotesShown((s) => !s)}
                data-testid="notes-toggle"
              >
                {notesShown() ? "Hide notes" : "Show notes"}
              </button>
            </Show>
          </div>
          <Show when={props.progress}>{(p) => <InstallProgress event={p()} />}</Show>
          <Show when={props.repairStatus}>
            <div class="mt-2 font-sans text-xs text-yellow-200/80" data-testid="repair-status">
              {props.repairStatus}
            </div>
          </Show>
        </div>
        <div
          class="shrink-0 flex items-center"
          ref={actions}
          onFocusIn={() => (keepActionFocus = true)}
          onFocusOut={(e) => {
            // Focus moved on by the user; a button that leaves the page takes it nowhere.
            if (e.relatedTarget !== null) keepActionFocus = false;
          }}
        >
          <Show
            when={installed()}
            fallback={
              <Show
                when={busy()}
                fallback={
                  <button
                    type="button"
                    class="px-3.5 py-1.5 bg-red-700 hover:bg-red-600 text-white font-semibold text-sm rounded shadow shadow-red-950/50 transition-colors"
                    onClick={(e) => {
                      downloadClickAt = e.timeStamp;
                      props.onInstall();
                    }}
                    data-testid="row-download"
                  >
                    Download
                  </button>
                }
              >
                <button
                  type="button"
                  class="px-3 py-1.5 bg-neutral-800 hover:bg-neutral-700 text-neutral-200 text-sm rounded transition-colors"
                  onClick={(e) => {
                    if (cancelArmed(downloadClickAt, e.timeStamp)) props.onCancel();
                  }}
                  data-testid="row-cancel"
                >
                  Cancel
                </button>
              </Show>
            }
          >
            <button
              type="button"
              class="flex items-center gap-1.5 px-4 py-1.5 bg-red-700 hover:bg-red-600 text-white font-semibold text-sm rounded shadow shadow-red-950/50 transition-colors disabled:opacity-50 disabled:pointer-events-none aria-disabled:opacity-60 aria-disabled:cursor-default aria-disabled:hover:bg-red-700"
              disabled={props.playBlocked}
              // Kept focusable while the game runs, so that the focus stays where Enter left it.
              aria-disabled={props.running ? "true" : undefined}
              onClick={() => {
                if (!props.running) props.onLaunch();
              }}
              data-testid="row-play"
              data-running={props.running ? "true" : undefined}
            >
              <PlayIcon size={11} />
              {props.running ? "Running" : "Play"}
            </button>
            <div class="relative ml-2" ref={menuBox}>
              <button
                ref={menuButton}
                type="button"
                title="More actions"
                aria-label="More actions"
                aria-haspopup="menu"
                aria-expanded={menuOpen()}
                class={`w-8 h-8 flex items-center justify-center rounded border transition-colors ${
                  menuOpen()
                    ? "border-neutral-600 bg-neutral-700 text-neutral-100"
                    : "border-neutral-800 bg-neutral-900 hover:bg-neutral-800 text-neutral-400 hover:text-neutral-100"
                }`}
                onClick={() => setMenuOpen((o) => !o)}
                data-testid="row-menu-button"
              >
                <DotsIcon />
              </button>
              <Show when={menuOpen()}>
                <div
                  ref={menu}
                  role="menu"
                  aria-label="More actions"
                  onKeyDown={onMenuKey}
                  class="absolute right-0 top-10 z-30 w-52 overflow-hidden rounded-md border border-neutral-700/90 bg-neutral-950/95 py-1 shadow-2xl shadow-black/60 backdrop-blur"
                  data-testid="row-menu"
                >
                  <RowMenuItem icon={<FolderIcon />} onClick={choose(props.onOpenFolder)}>
                    Open folder
                  </RowMenuItem>
                  <RowMenuItem icon={<CheckIcon />} onClick={choose(props.onVerify)}>
                    Verify files
                  </RowMenuItem>
                  <RowMenuItem icon={<WrenchIcon />} onClick={choose(props.onRepair)}>
                    Repair files
                  </RowMenuItem>
                  <div class="my-1 h-px bg-neutral-800/80" />
                  <RowMenuItem icon={<TrashIcon />} danger onClick={choose(props.onDelete)}>
                    Delete version
                  </RowMenuItem>
                </div>
              </Show>
            </div>
          </Show>
        </div>
      </div>
      <Show when={notesShown() && hasNotes(v().release_notes_md)}>
        <div class="mt-3 p-3 bg-neutral-950/60 border border-neutral-800 rounded">
          <ReleaseNotes md={v().release_notes_md ?? ""} />
        </div>
      </Show>
    </div>
  );
}
