import { createSignal } from "solid-js";
import { api } from "./api";
import type { GameExit } from "./types";

// Games this page started, page-wide like the install queue: a game goes on running while
// another screen is shown. A game started before the page loaded is known only from the
// `running` flag of list_installed.
export const EXIT_POLL_MS = 1_000;
// A game that ends this soon after its start with an exit code other than 0 could not start.
// One ended by a signal was stopped from outside and is not told.
export const EARLY_EXIT_MS = 10_000;

const [launched, setLaunched] = createSignal<Record<string, number>>({});
const [earlyExit, setEarlyExit] = createSignal<GameExit | null>(null);

export const launchedGames = launched;
// The latest game that could not start, until the page has told it (takeEarlyExit).
export const pendingEarlyExit = earlyExit;

export function isEarlyFailure(exit: GameExit): boolean {
  return exit.ran_ms < EARLY_EXIT_MS && exit.code !== null && exit.code !== 0;
}

export function earlyExitText(exit: GameExit): string {
  const seconds = (exit.ran_ms / 1000).toFixed(1);
  return `${exit.version} stopped ${seconds} s after it started (${exit.status})`;
}

export function takeEarlyExit(): GameExit | null {
  const exit = earlyExit();
  setEarlyExit(null);
  return exit;
}

function forget(version: string, pid: number): void {
  setLaunched((prev) => {
    if (prev[version] !== pid) return prev;
    const next = { ...prev };
    delete next[version];
    return next;
  });
}

// Watches one started game until its end is seen, then tells an early failure.
export function trackLaunch(version: string, pid: number): void {
  setLaunched((prev) => ({ ...prev, [version]: pid }));
  const poll = async () => {
    if (launched()[version] !== pid) return;
    let exit: GameExit | null = null;
    try {
      exit = await api.gameExit(version);
    } catch {
      // A back end without the answer: the next list_installed tells the end instead.
      forget(version, pid);
      return;
    }
    if (exit !== null && exit.pid === pid) {
      forget(version, pid);
      if (isEarlyFailure(exit)) setEarlyExit(exit);
      return;
    }
    setTimeout(() => void poll(), EXIT_POLL_MS);
  };
  setTimeout(() => void poll(), EXIT_POLL_MS / 4);
}
