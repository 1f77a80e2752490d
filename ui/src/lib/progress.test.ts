import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBackend } from "../test/fakeBackend";

let backend: ReturnType<typeof installFakeBackend>;
let mod: typeof import("./api");
let ipc: typeof import("./ipc");

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  mod = await import("./api");
  ipc = await import("./ipc");
});

const channelId = (ref: unknown) => Number(String(ref).replace("__CHANNEL__:", ""));

describe("progress channels", () => {
  it("carries an install's events over the bridge before the answer, then releases the channel", async () => {
    const seen: unknown[] = [];
    let settled = false;
    const done = mod.api.installVersion("1.2.0", (e) => seen.push(e)).then((v) => {
      settled = true;
      return v;
    });
    const posted = backend.calls("install_version")[0];
    expect(posted.args.version).toBe("1.2.0");
    expect(String(posted.args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
    const ch = channelId(posted.args.onEvent);

    const events = [
      { type: "queued" },
      { type: "downloading", downloaded: 10, total: 100 },
      { type: "downloading", downloaded: 60, total: 100 },
      { type: "done" },
    ];
    backend.deliver(events.map((message) => ({ kind: "channel", channel: ch, message })));
    expect(seen).toEqual(events);
    expect(settled).toBe(false);

    backend.deliver([{ kind: "resolve", call: posted.call, value: null }]);
    await expect(done).resolves.toBeNull();
    expect(ipc._openCounts()).toEqual({ calls: 0, channels: 0 });

    // Late messages for a released channel go nowhere.
    backend.deliver([{ kind: "channel", channel: ch, message: { type: "done" } }]);
    expect(seen).toHaveLength(4);
  });

  it("passes a failed repair's error record through unchanged and releases the channel", async () => {
    const p = mod.api.repairVersion("1.0.0", () => {});
    const err = { kind: "version_running", message: "Version '1.0.0' is currently running — close the game before deleting" };
    backend.reject("repair_version", err);
    await expect(p).rejects.toBe(err);
    expect(ipc._openCounts().channels).toBe(0);
  });
});

describe("api wrappers", () => {
  it("sends the argument objects the back end expects", async () => {
    void mod.api.launchVersion("2.0.0");
    void mod.api.stopDedicatedServer("id-1", false, 30);
    void mod.api.stopDedicatedServer("id-2", true, 30);
    void mod.api.fetchManifest();
    void mod.api.getConfig();
    await flush();
    const args = (cmd: string) => backend.calls(cmd).map((c) => c.args);
    expect(args("launch_version")).toEqual([{ version: "2.0.0" }]);
    expect(args("stop_dedicated_server")).toEqual([
      { serverId: "id-1", graceful: false },
      { serverId: "id-2", graceful: true, graceSeconds: 30 },
    ]);
    expect(args("fetch_manifest")).toEqual([{ force: false }]);
    expect(args("get_config")).toEqual([{}]);
  });

  it("rejects with the bridge's plain text unchanged", async () => {
    const p = mod.api.getPaths();
    backend.reject("get_paths", "invalid args `version` for command `get_paths`");
    await expect(p).rejects.toBe("invalid args `version` for command `get_paths`");
  });
});
