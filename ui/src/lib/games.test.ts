import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend } from "../test/fakeBackend";
import type { GameExit } from "./types";

let backend: ReturnType<typeof installFakeBackend>;
let games: typeof import("./games");

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  backend = installFakeBackend();
  games = await import("./games");
});
afterEach(() => vi.useRealTimers());

const exit = (fields: Partial<GameExit>): GameExit => ({
  version: "1.0.0",
  pid: 41,
  status: "exit code 3",
  code: 3,
  ran_ms: 120,
  ...fields,
});
// Lets the next poll go out, then answers it.
async function answerPoll(value: GameExit | null) {
  await vi.advanceTimersByTimeAsync(games.EXIT_POLL_MS);
  backend.resolve("game_exit", value);
  await vi.advanceTimersByTimeAsync(0);
}

describe("isEarlyFailure", () => {
  it.each<[string, Partial<GameExit>, boolean]>([
    ["a non-zero code at once", {}, true],
    ["a non-zero code just short of the limit", { ran_ms: 9_999 }, true],
    ["a non-zero code after the limit", { ran_ms: 10_000 }, false],
    ["code 0 at once", { status: "exit code 0", code: 0 }, false],
    ["a signal at once", { status: "signal 9", code: null }, false],
  ])("%s", (_, fields, early) => {
    expect(games.isEarlyFailure(exit(fields))).toBe(early);
  });

  it("tells the version, the time it ran and its status", () => {
    expect(games.earlyExitText(exit({ ran_ms: 1_250 }))).toBe("1.0.0 stopped 1.3 s after it started (exit code 3)");
  });
});

describe("trackLaunch", () => {
  it("keeps the game until an end of its own pid is seen, then tells an early failure once", async () => {
    games.trackLaunch("1.0.0", 41);
    expect(games.launchedGames()).toEqual({ "1.0.0": 41 });
    await answerPoll(null);
    // The end of an earlier game of the version is not this one's.
    await answerPoll(exit({ pid: 7 }));
    expect(games.launchedGames()).toEqual({ "1.0.0": 41 });
    expect(games.pendingEarlyExit()).toBeNull();
    await answerPoll(exit({}));
    expect(games.launchedGames()).toEqual({});
    expect(games.takeEarlyExit()).toEqual(exit({}));
    expect(games.takeEarlyExit()).toBeNull();
    await vi.advanceTimersByTimeAsync(games.EXIT_POLL_MS * 3);
    expect(backend.calls("game_exit")).toHaveLength(3);
  });

  it("forgets a game that ended well without telling anything", async () => {
    games.trackLaunch("1.0.0", 41);
    await answerPoll(exit({ status: "exit code 0", code: 0, ran_ms: 50 }));
    expect(games.launchedGames()).toEqual({});
    expect(games.pendingEarlyExit()).toBeNull();
  });
});
