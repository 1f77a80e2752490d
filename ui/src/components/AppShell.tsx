import { A, useLocation } from "@solidjs/router";
import { createEffect, createSignal, on, type JSX, type ParentProps } from "solid-js";
import launcherIcon from "../assets/launcher_icon.png";
import { getAppVersion } from "../lib/api";
import { GearIcon, InfoIcon } from "./icons";
import { dockSpacer, setScreenDock, trimDockSpacer } from "./ScreenDock";
import UpdateBanner from "./UpdateBanner";

function NavEntry(props: { href: string; end?: boolean; children: JSX.Element }) {
  return (
    <A
      href={props.href}
      end={props.end}
      class="block px-3 py-2 rounded font-display tracking-wide text-sm transition-colors"
      activeClass="bg-neutral-800/80 text-red-300"
      inactiveClass="text-neutral-300 hover:bg-neutral-800/70 hover:text-neutral-100"
    >
      {props.children}
    </A>
  );
}

function FooterLink(props: { href: string; label: string; children: JSX.Element }) {
  return (
    <A
      href={props.href}
      title={props.label}
      aria-label={props.label}
      class="w-8 h-8 flex items-center justify-center rounded transition-colors"
      activeClass="bg-neutral-800/80 text-red-300"
      inactiveClass="text-neutral-500 hover:bg-neutral-800/70 hover:text-neutral-200"
    >
      {props.children}
    </A>
  );
}

// The widest a screen's column grows (its container's max-width): the docked banner keeps to it.
function screenWidth(pathname: string): string {
  const path = pathname.toLowerCase();
  if (path === "/") return "max-w-3xl";
  if (path === "/servers" || path.startsWith("/servers/")) return "max-w-4xl";
  return "max-w-2xl";
}

export default function AppShell(props: ParentProps) {
  const location = useLocation();
  // Asked once, when the shell is first drawn. A failed query keeps the placeholder.
  const [appVersion, setAppVersion] = createSignal<string | null>(null);
  getAppVersion().then(setAppVersion, (err) => console.error("getAppVersion:", err));
  // Another screen starts at its top: room kept for the last one's dock goes.
  createEffect(on(() => location.pathname, () => trimDockSpacer(null), { defer: true }));

  return (
    <div class="h-screen flex bg-gradient-to-br from-neutral-950 via-neutral-950 to-neutral-900">
      <aside class="w-56 shrink-0 flex flex-col bg-neutral-900/60 backdrop-blur border-r border-neutral-800/60">
        <div class="pt-6 pb-5 flex flex-col items-center">
          <div class="relative w-20 h-20">
            <div class="absolute inset-0 rounded-xl bg-yellow-500/15 blur-xl" />
            <img
              src={launcherIcon}
              alt=""
              draggable={false}
              class="relative w-20 h-20 rounded-xl shadow-lg shadow-black/50 ring-1 ring-yellow-500/30"
            />
          </div>
          <div class="mt-3 font-display font-bold text-base leading-tight text-neutral-100">Quillhaven</div>
          <div class="mt-1 font-display text-[10px] tracking-[0.35em] text-yellow-200/70 uppercase">Launcher</div>
        </div>
        <div class="mx-4 h-px bg-neutral-800/60" />
        <nav class="flex-1 p-3 space-y-0.5">
          <NavEntry href="/" end>
            Library
          </NavEntry>
          <NavEntry href="/servers">Servers</NavEntry>
        </nav>
        <div class="border-t border-neutral-800/60 px-3 py-2 flex items-center justify-between">
          <div class="flex items-center gap-1">
            <FooterLink href="/settings" label="Settings">
              <GearIcon />
            </FooterLink>
            <FooterLink href="/about" label="About">
              <InfoIcon />
            </FooterLink>
          </div>
          <span class="font-mono text-[10px] text-neutral-400" data-testid="sidebar-version">
            v{appVersion() ?? "…"}
          </span>
        </div>
      </aside>
      {/* The update banner arrives after the screen is drawn: docked below the scrolling
          screen, it shortens the view instead of pushing the controls down. */}
      <main class="flex-1 min-w-0 flex flex-col">
        <div
          class="flex-1 min-h-0 overflow-auto"
          onScroll={(e) => trimDockSpacer(e.currentTarget)}
          data-scroll-view
          data-testid="screen-scroll"
        >
          {props.children}
          <div aria-hidden="true" style={{ height: `${dockSpacer()}px` }} />
        </div>
        <div class={`${screenWidth(location.pathname)} empty:hidden`} ref={setScreenDock} data-testid="screen-dock" />
        <div class={screenWidth(location.pathname)} data-testid="update-dock">
          <UpdateBanner />
        </div>
      </main>
    </div>
  );
}
