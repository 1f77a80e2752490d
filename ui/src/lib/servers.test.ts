import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installedVersion } from "../test/records";
import { newProfile } from "./profileForm";
import { installFakeBackend, type PostedCall } from "../test/fakeBackend";
import type { InstalledVersion, ServerListing, ServerProfile, ServerStatus, ServerStatusPlayer } from "./types";

let backend: ReturnType<typeof installFakeBackend>;
let s: typeof import("./servers");
let screen: import("./servers").ServersScreen;
let disposeRoot: () => void;

const listing = (id: string, over: Partial<ServerListing> = {}): ServerListing => ({
  server_id: id,
  source: "launcher",
  profile_name: "Main",
  version: "1.2.0",
  name: `Server ${id}`,
  bind: "0.0.0.0",
  game_port: 42069,
  query_port: 42070,
  pid: 4242,
  started_at: "2026-12-01T10:00:00+00:00",
  build_version: "",
  max_players: 0,
  a2s_enabled: true,
  admin_available: true,
  ...over,
});

const player = (over: Partial<ServerStatusPlayer> = {}): ServerStatusPlayer => ({
  peer_id: 7,
  name: "Wren",
  is_alive: true,
  is_ready: true,
  is_leader: false,
  joined_at: "2026-12-01T10:01:00Z",
  connected_seconds: 42,
  ...over,
});

const status = (id: string, player_count: number, over: Partial<ServerStatus> = {}): ServerStatus => ({
  schema_version: 1,
  server_id: id,
  name: `Server ${id}`,
  description: "",
  bind: "0.0.0.0",
  game_port: 42069,
  query_port: 42070,
  max_players: 8,
  player_count,
  tick_rate_hz: 30,
  build_version: "1.2.0",
  game_id: "",
  uptime_seconds: 5,
  started_at: "2026-12-01T10:00:00Z",
  phase: "lobby",
  map_name: null,
  public_player_names: true,
  a2s_enabled: true,
  pid: 4242,
  players: [],
  ...over,
});

// The editor's defaults for a new profile on version 1.2.0.
const profile = (name: string, over: Partial<ServerProfile> = {}): ServerProfile => ({
  ...newProfile([installedVersion("1.2.0", "bin/server")]),
  name,
  ...over,
});

const installed = installedVersion;

// Lets answered promises run their continuations without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0);
const answer = async (call: PostedCall, value: unknown) => {
  backend.deliver([{ kind: "resolve", call: call.call, value }]);
  await settle();
};
const fail = async (call: PostedCall, message: string) => {
  backend.deliver([{ kind: "reject", call: call.call, value: { kind: "other", message } }]);
  await settle();
};
const queries = () => backend.calls("query_dedicated_server");
const lastQueryOf = (id: string) => {
  const found = queries().filter((c) => c.args.serverId === id).at(-1);
  if (!found) throw new Error(`no query for ${id}`);
  return found;
};
const statusIds = () => [...screen.statuses().keys()].sort();

// Builds the screen and answers its three first loads.
async function build(
  loads: { profiles?: ServerProfile[]; installed?: InstalledVersion[]; servers?: ServerListing[] } = {},
) {
  screen.start();
  await answer(backend.calls("list_server_profiles")[0], loads.profiles ?? []);
  await answer(backend.calls("list_installed")[0], loads.installed ?? []);
  await answer(backend.calls("list_dedicated_servers")[0], loads.servers ?? []);
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  backend = installFakeBackend();
  s = await import("./servers");
  const { createRoot } = await import("solid-js");
  createRoot((dispose) => {
    disposeRoot = dispose;
    screen = s.createServersScreen();
  });
});

afterEach(() => {
  screen.dispose();
  disposeRoot();
  vi.useRealTimers();
});

describe("cell texts", () => {
  it("counts servers and profiles, with a plural only for the profiles", () => {
    expect(s.countsLine(1, 1)).toBe("1 running · 1 profile");
    expect(s.countsLine(0, 0)).toBe("0 running · 0 profiles");
    expect(s.countsLine(2, 3)).toBe("2 running · 3 profiles");
  });

  it("shows the listing's limit and dashes until a status is known", () => {
    const row = listing("a");
    expect(s.playersCell(row, undefined)).toBe("—/0");
    expect(s.phaseCell(undefined)).toBe("—");
    expect(s.playersCell(row, status("a", 3))).toBe("3/8");
    expect(s.phaseCell(status("a", 3, { phase: null }))).toBe("—");
    expect(s.phaseCell(status("a", 3, { phase: "match" }))).toBe("match");
  });

  it("names players, and marks dead and leading ones in the tooltip", () => {
    expect(s.playerChipText(player({ name: null, peer_id: 7 }))).toBe("peer 7");
    expect(s.playerChipText(player({ name: "<b>x</b>" }))).toBe("<b>x</b>");
    expect(s.playerChipTooltip(player())).toBe("Joined 2026-12-01T10:01:00Z · 42s connected");
    expect(s.playerChipTooltip(player({ is_alive: false, is_leader: true }))).toBe(
      "Joined 2026-12-01T10:01:00Z · 42s connected · dead · leader",
    );
  });

  it("shows automatic ports as auto", () => {
    expect(s.profilePorts(profile("p", { query_port: 27016 }))).toBe("auto/27016");
    expect(s.profilePorts(profile("p", { game_port: 30000, query_port: 30001 }))).toBe("30000/30001");
  });
});

describe("Dedicated Servers screen", () => {
  it("starts the three loads at once and asks every listed server for its status", async () => {
    screen.start();
    expect(backend.posted.map((p) => p.cmd)).toEqual(["list_server_profiles", "list_installed", "list_dedicated_servers"]);
    await answer(backend.calls("list_dedicated_servers")[0], [listing("a"), listing("b")]);
    expect(screen.servers()).toHaveLength(2);
    expect(queries().map((q) => q.args.serverId)).toEqual(["a", "b"]);

    await answer(lastQueryOf("b"), status("b", 2));
    expect(statusIds()).toEqual(["b"]);
    await fail(lastQueryOf("a"), "status request: refused");
    expect(statusIds()).toEqual(["b"]);
    expect(screen.errorText()).toBeNull();
  });

  it("asks a long list for its statuses a few servers at a time, each once a list, those that answered first", async () => {
    const ids = Array.from({ length: 40 }, (_, i) => `s${i}`);
    const silent = new Set(ids.filter((_, i) => i % 2 === 1));
    await build({ servers: ids.map((id) => listing(id)) });
    expect(queries()).toHaveLength(s.MAX_STATUS_QUERIES);
    // The next tick's list asks nobody who is still waiting or being asked.
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[1], ids.map((id) => listing(id)));
    expect(queries()).toHaveLength(s.MAX_STATUS_QUERIES);
    const answered = new Set<PostedCall>();
    const drain = async () => {
      for (let round = 0; round < 200; round++) {
        const open = queries().filter((q) => !answered.has(q));
        if (open.length === 0) return;
        expect(open.length).toBeLessThanOrEqual(s.MAX_STATUS_QUERIES);
        const q = open[0];
        answered.add(q);
        const id = String(q.args.serverId);
        if (silent.has(id)) await fail(q, "status request: refused");
        else await answer(q, status(id, 1));
      }
    };
    await drain();
    expect(queries().map((q) => q.args.serverId).sort()).toEqual([...ids].sort());
    expect(statusIds()).toEqual(ids.filter((id) => !silent.has(id)).sort());

    // Once all have been asked, the next list asks each again, the ones that answered first.
    const before = queries().length;
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[2], ids.map((id) => listing(id)));
    await drain();
    const second = queries().slice(before).map((q) => String(q.args.serverId));
    expect([...second].sort()).toEqual([...ids].sort());
    expect(second.slice(0, ids.length - silent.size).every((id) => !silent.has(id))).toBe(true);
  });

  it("finishes a long round before the servers that answered are asked again, though lists keep coming", async () => {
    const ids = Array.from({ length: 3 * s.MAX_STATUS_QUERIES }, (_, i) => `s${i}`);
    await build({ servers: ids.map((id) => listing(id)) });
    const answered = new Set<PostedCall>();
    for (let step = 0; step < 10 * ids.length && answered.size < 2 * ids.length; step++) {
      // A new list after every few answers: each brings a round of the servers that answered.
      if (step % 4 === 3) {
        await vi.advanceTimersByTimeAsync(2_000);
        await answer(backend.calls("list_dedicated_servers").at(-1)!, ids.map((id) => listing(id)));
      }
      const open = queries().find((q) => !answered.has(q));
      if (!open) break;
      answered.add(open);
      await answer(open, status(String(open.args.serverId), 1));
    }
    const order = queries().map((q) => String(q.args.serverId));
    expect(new Set(order.slice(0, ids.length)).size).toBe(ids.length);
  });

  it("polls every 2,000 ms and shows each answer as it comes; a failed query or a server gone takes its status away", async () => {
    await build({ servers: [listing("a"), listing("b"), listing("c")] });
    await answer(lastQueryOf("a"), status("a", 1));
    await answer(lastQueryOf("b"), status("b", 1, { players: [player()] }));
    await answer(lastQueryOf("c"), status("c", 1));
    expect(statusIds()).toEqual(["a", "b", "c"]);
    expect(screen.withPlayers().map((r) => r.server_id)).toEqual(["b"]);

    await vi.advanceTimersByTimeAsync(1_999);
    expect(backend.calls("list_dedicated_servers")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.calls("list_dedicated_servers")).toHaveLength(2);

    const before = queries().length;
    // "c" has left the list.
    await answer(backend.calls("list_dedicated_servers")[1], [listing("a"), listing("b")]);
    expect(statusIds()).toEqual(["a", "b"]);
    const [qa, qb] = queries().slice(before);
    expect([qa, qb].map((q) => q.args.serverId)).toEqual(["a", "b"]);
    expect(queries()).toHaveLength(before + 2);

    await answer(qb, status("b", 4, { players: [player(), player({ peer_id: 8 })] }));
    expect(screen.statuses().get("b")?.player_count).toBe(4);
    expect(screen.statuses().get("a")?.player_count).toBe(1);
    await fail(qa, "status request: timed out");
    expect(statusIds()).toEqual(["b"]);

    // Players come and go in list order.
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[2], [listing("a"), listing("b")]);
    await answer(lastQueryOf("a"), status("a", 1, { players: [player()] }));
    expect(screen.withPlayers().map((r) => r.server_id)).toEqual(["a", "b"]);
    await answer(lastQueryOf("b"), status("b", 0));
    expect(screen.withPlayers().map((r) => r.server_id)).toEqual(["a"]);
  });

  it("does not show a late answer of a server that has left the list", async () => {
    await build({ servers: [listing("a")] });
    const qa = lastQueryOf("a");
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[1], []);
    await answer(qa, status("a", 3, { players: [player()] }));
    expect(statusIds()).toEqual([]);
    expect(screen.withPlayers()).toEqual([]);
  });

  // A row of ours that goes away by itself right after its start is explained once, with the
  // status the back end saw; a late end, an external row and a row the page stopped are not.
  it.each([
    { name: "an early exit", row: listing("a"), stop: false, exit: { server_id: "a", status: "exit code 4", ran_ms: 300 }, asks: true,
      text: '"Main" exited right after it started (exit code 4).' },
    { name: "a death by signal", row: listing("a"), stop: false, exit: { server_id: "a", status: "signal 9", ran_ms: 9_999 }, asks: true,
      text: '"Main" exited right after it started (signal 9).' },
    { name: "an end after a long run", row: listing("a"), stop: false, exit: { server_id: "a", status: "exit code 0", ran_ms: 60_000 }, asks: true,
      text: null },
    { name: "a clean end within a second", row: listing("a"), stop: false, exit: { server_id: "a", status: "exit code 0", ran_ms: 999 }, asks: true,
      text: '"Main" exited right after it started (exit code 0). It may have gone to the background: a server must stay in the foreground.' },
    { name: "a clean end after a second", row: listing("a"), stop: false, exit: { server_id: "a", status: "exit code 0", ran_ms: 1_000 }, asks: true,
      text: '"Main" exited right after it started (exit code 0).' },
    { name: "a failure within a second", row: listing("a"), stop: false, exit: { server_id: "a", status: "exit code 1", ran_ms: 20 }, asks: true,
      text: '"Main" exited right after it started (exit code 1).' },
    { name: "no exit known", row: listing("a"), stop: false, exit: null, asks: true, text: null },
    { name: "an external row", row: listing("a", { source: "external", admin_available: false }), stop: false, exit: null, asks: false,
      text: null },
    { name: "a row the page stopped", row: listing("a"), stop: true, exit: null, asks: false, text: null },
  ])("a vanished row: $name", async (c) => {
    await build({ servers: [c.row, listing("b")] });
    if (c.stop) {
      void screen.stopServer(c.row, true);
      await answer(backend.calls("stop_dedicated_server")[0], null);
      await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    } else {
      await vi.advanceTimersByTimeAsync(2_000);
      await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    }
    const asked = backend.calls("dedicated_server_exit");
    expect(asked.map((a) => a.args)).toEqual(c.asks ? [{ serverId: "a" }] : []);
    if (c.asks) await answer(asked[0], c.exit);
    expect(screen.errorText()).toBe(c.text);
    // The next list no longer has the row to lose: nothing more is asked or said.
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    expect(backend.calls("dedicated_server_exit")).toHaveLength(c.asks ? 1 : 0);
  });

  it("a server that ends before any list shows it is explained too, once", async () => {
    await build({ servers: [listing("b")] });
    void screen.startServer(profile("Evening"));
    await answer(backend.calls("start_dedicated_server")[0], listing("a", { profile_name: "Evening" }));
    expect(screen.successText()).toBe('Started "Evening" on :42069 (query :42070)');
    await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    const [asked] = backend.calls("dedicated_server_exit");
    expect(asked.args).toEqual({ serverId: "a" });
    await answer(asked, { server_id: "a", status: "exit code 4", ran_ms: 40 });
    expect(screen.errorText()).toBe('"Evening" exited right after it started (exit code 4).');
    expect(screen.successText()).toBeNull();
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    expect(backend.calls("dedicated_server_exit")).toHaveLength(1);
  });

  it("lets ticks overlap, and never shows an older list over a newer one", async () => {
    await build({ servers: [listing("a")] });
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.advanceTimersByTimeAsync(2_000);
    const lists = backend.calls("list_dedicated_servers");
    expect(lists).toHaveLength(3);

    await answer(lists[2], [listing("b")]);
    expect(screen.servers().map((r) => r.server_id)).toEqual(["b"]);
    await answer(lists[1], [listing("a")]);
    expect(screen.servers().map((r) => r.server_id)).toEqual(["b"]);
  });

  it("keeps the status of a server whose id is a name plain objects treat specially", async () => {
    await build({ servers: [listing("__proto__"), listing("constructor")] });
    await answer(lastQueryOf("__proto__"), status("__proto__", 3));
    await answer(lastQueryOf("constructor"), status("constructor", 1));
    expect(screen.statuses().get("__proto__")?.player_count).toBe(3);
    expect(screen.statuses().get("constructor")?.player_count).toBe(1);
    expect(statusIds()).toEqual(["__proto__", "constructor"]);
  });

  it("keeps a row that stops answering, with dashes", async () => {
    await build({ servers: [listing("a")] });
    await answer(lastQueryOf("a"), status("a", 2));
    expect(s.playersCell(screen.servers()[0], screen.statuses().get("a"))).toBe("2/8");

    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[1], [listing("a")]);
    for (const q of queries().filter((c) => c.args.serverId === "a").slice(-2)) await fail(q, "status request: timed out");
    expect(screen.servers()).toHaveLength(1);
    expect(s.playersCell(screen.servers()[0], screen.statuses().get("a"))).toBe("—/0");
    expect(s.phaseCell(screen.statuses().get("a"))).toBe("—");
  });

  it("stops polling when torn down; a tick in flight finishes its queries but changes nothing", async () => {
    await build({ servers: [listing("a"), listing("b")] });
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers")[1], [listing("a"), listing("b")]);
    await answer(lastQueryOf("a"), status("a", 1)); // the tick's first query
    const shown = screen.statuses();

    screen.dispose();
    await answer(queries().at(-1)!, status("b", 3)); // the tick goes on to "b"
    expect(screen.statuses()).toBe(shown);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(backend.calls("list_dedicated_servers")).toHaveLength(2);
  });

  it("clears a success text 3,500 ms after it was shown, unless another replaced it", async () => {
    await build({ profiles: [profile("Main")] });
    const kick = async (peer: number) => {
      const done = screen.kick(listing("a"), peer);
      await answer(backend.calls("kick_player").at(-1)!, null);
      await done;
    };
    await kick(7);
    expect(screen.successText()).toBe("Kicked peer 7");
    await vi.advanceTimersByTimeAsync(2_000);
    await kick(7); // the same text again: the first timer still clears it
    await vi.advanceTimersByTimeAsync(1_499);
    expect(screen.successText()).toBe("Kicked peer 7");
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.successText()).toBeNull();

    await kick(1);
    await vi.advanceTimersByTimeAsync(3_000);
    await kick(2); // a different text outlives the first one's timer
    await vi.advanceTimersByTimeAsync(500);
    expect(screen.successText()).toBe("Kicked peer 2");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(screen.successText()).toBeNull();
  });

  const row = listing("srv-1", { name: "Night", game_port: 42073, query_port: 42074 });
  const actions: {
    label: string;
    run: () => Promise<void>;
    cmd: string;
    args: Record<string, unknown>;
    value: unknown;
    success: string | null;
    reloads: string | null;
    clearsFirst: boolean;
  }[] = [
    {
      label: "Start",
      run: () => screen.startServer(profile("Main", { query_port: 27016 })),
      cmd: "start_dedicated_server",
      args: { profile: profile("Main", { query_port: 27016 }) },
      value: row,
      success: 'Started "Main" on :42073 (query :42074)',
      reloads: "list_dedicated_servers",
      clearsFirst: true,
    },
    {
      label: "Stop",
      run: () => screen.stopServer(row, true),
      cmd: "stop_dedicated_server",
      args: { serverId: "srv-1", graceful: true, graceSeconds: 2 },
      value: null,
      success: "Graceful shutdown Night",
      reloads: "list_dedicated_servers",
      clearsFirst: true,
    },
    {
      label: "Kill",
      run: () => screen.stopServer(row, false),
      cmd: "stop_dedicated_server",
      args: { serverId: "srv-1", graceful: false },
      value: null,
      success: "Force-killed Night",
      reloads: "list_dedicated_servers",
      clearsFirst: true,
    },
    {
      label: "Delete",
      run: () => screen.deleteProfile(profile(" Main ")),
      cmd: "delete_server_profile",
      args: { name: " Main " },
      value: null,
      success: null,
      reloads: "list_server_profiles",
      clearsFirst: false,
    },
    {
      label: "Save",
      run: () => screen.saveProfile(profile("Main")),
      cmd: "save_server_profile",
      args: { profile: profile("Main") },
      value: null,
      success: 'Saved profile "Main"',
      reloads: "list_server_profiles",
      clearsFirst: false,
    },
    {
      label: "Kick",
      run: () => screen.kick(row, -1),
      cmd: "kick_player",
      args: { serverId: "srv-1", peerId: -1 },
      value: null,
      success: "Kicked peer -1",
      reloads: null,
      clearsFirst: false,
    },
  ];

  const runs = actions.flatMap((a) => (["ok", "failed"] as const).map((outcome) => ({ ...a, outcome })));
  it.each(runs)("$label ($outcome): arguments, banners and reload", async ({ outcome, ...a }) => {
    await build();
    // An old error banner tells which actions clear the banners before they run.
    const oldKick = screen.kick(row, 1);
    await fail(backend.calls("kick_player").at(-1)!, "old failure");
    await oldKick;
    expect(screen.errorText()).toBe("old failure");

    const done = a.run();
    await settle();
    expect(screen.errorText()).toBe(a.clearsFirst ? null : "old failure");
    const call = backend.calls(a.cmd).at(-1)!;
    expect(call.args).toEqual(a.args);
    const reloadsBefore = a.reloads ? backend.calls(a.reloads).length : 0;
    if (outcome === "ok") await answer(call, a.value);
    else await fail(call, `${a.label} refused`);
    await done;

    if (outcome === "ok") {
      expect(screen.successText()).toBe(a.success);
      expect(screen.errorText()).toBe(a.success ? null : "old failure");
      if (a.reloads) expect(backend.calls(a.reloads)).toHaveLength(reloadsBefore + 1);
    } else {
      expect(screen.errorText()).toBe(`${a.label} refused`);
      expect(screen.successText()).toBeNull();
      if (a.reloads) expect(backend.calls(a.reloads)).toHaveLength(reloadsBefore);
    }
  });

  it("refuses a new profile while no installed version has a server executable", async () => {
    await build({ installed: [installed("2.0.0", null), installed("1.0.0", "")] });
    const kicked = screen.kick(listing("a"), 3);
    await answer(backend.calls("kick_player").at(-1)!, null);
    await kicked;

    screen.openNewProfile();
    expect(screen.errorText()).toBe("Install a version with a server executable first.");
    expect(screen.successText()).toBe("Kicked peer 3");
    expect(screen.editedProfile()).toBeNull();
  });

  it("opens a new profile on the newest server version, and an edit on a copy", async () => {
    const stored = profile("Main", { version: "0.9.0" });
    await build({ profiles: [stored], installed: [installed("2.0.0", null), installed("1.5.0", "bin/server")] });
    screen.openNewProfile();
    expect(screen.editedIsNew()).toBe(true);
    expect(screen.editedProfile()).toMatchObject({ name: "", version: "1.5.0", max_players: 8 });
    expect(screen.serverVersions().map((v) => v.version)).toEqual(["1.5.0"]);
    screen.closeEditor();
    expect(screen.editedProfile()).toBeNull();

    screen.openEditor(stored);
    expect(screen.editedIsNew()).toBe(false);
    expect(screen.editedProfile()).toEqual(stored);
    expect(screen.editedProfile()).not.toBe(stored);
  });

  it("closes the editor only after a successful save", async () => {
    await build({ installed: [installed("1.5.0", "bin/server")] });
    screen.openNewProfile();
    const first = screen.saveProfile(profile("Main"));
    await fail(backend.calls("save_server_profile")[0], "I/O error: read-only");
    await first;
    expect(screen.editedProfile()).not.toBeNull();
    expect(screen.errorText()).toBe("I/O error: read-only");

    const second = screen.saveProfile(profile("Main"));
    await answer(backend.calls("save_server_profile")[1], null);
    await second;
    expect(screen.editedProfile()).toBeNull();
    await answer(backend.calls("list_server_profiles").at(-1)!, [profile("Main")]);
    expect(screen.profiles()).toEqual([profile("Main")]);
  });

  it("sends a broadcast as typed and closes on success; a failure keeps the dialog", async () => {
    await build({ servers: [listing("a")] });
    screen.openBroadcast(listing("a"));
    expect(screen.broadcastServer()?.name).toBe("Server a");

    const failed = screen.sendBroadcast("  hi  ");
    const call = backend.calls("broadcast_message")[0];
    expect(call.args).toEqual({ serverId: "a", message: "  hi  " });
    await fail(call, "broadcast returned HTTP 401 Unauthorized");
    await failed;
    expect(screen.broadcastServerId()).toBe("a");
    expect(screen.errorText()).toBe("broadcast returned HTTP 401 Unauthorized");

    const sent = screen.sendBroadcast("hello");
    await answer(backend.calls("broadcast_message")[1], null);
    await sent;
    expect(screen.broadcastServerId()).toBeNull();
    expect(screen.successText()).toBe("Broadcast sent");
  });

  it("closes the broadcast dialog and says why when its server leaves the list", async () => {
    await build({ servers: [listing("a"), listing("b")] });
    screen.openBroadcast(listing("a"));
    await vi.advanceTimersByTimeAsync(2_000);
    await answer(backend.calls("list_dedicated_servers").at(-1)!, [listing("b")]);
    expect(screen.broadcastServerId()).toBeNull();
    expect(screen.errorText()).toBe('Broadcast not sent: "Server a" is no longer running.');
  });

  it("shows a failed first load of profiles or versions, and the rest of the screen still works", async () => {
    screen.start();
    await fail(backend.calls("list_server_profiles")[0], "I/O error: settings unreadable");
    expect(screen.errorText()).toBe("I/O error: settings unreadable");
    await fail(backend.calls("list_installed")[0], "I/O error: versions unreadable");
    expect(screen.errorText()).toBe("I/O error: versions unreadable");
    expect(screen.profiles()).toEqual([]);
    expect(screen.serverVersions()).toEqual([]);

    await answer(backend.calls("list_dedicated_servers")[0], [listing("a")]);
    await answer(lastQueryOf("a"), status("a", 1));
    expect(screen.servers()).toHaveLength(1);
    expect(screen.statuses().get("a")?.player_count).toBe(1);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(backend.calls("list_dedicated_servers")).toHaveLength(2);
  });
});
