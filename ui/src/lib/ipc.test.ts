import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "../test/fakeBackend";

// The loopback transport: an event stream for answers, a POST per call.
class FakeEventSource {
  static CLOSED = 2;
  static last: FakeEventSource | null = null;
  readyState = 0;
  onmessage: ((ev: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  emit(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
}

let posts: { url: string; body: { call: number; cmd: string; args: Record<string, unknown> } }[];
let status: number;
let ipc: typeof import("./ipc");

beforeEach(async () => {
  vi.resetModules();
  posts = [];
  status = 204;
  FakeEventSource.last = null;
  (globalThis as Record<string, unknown>).window = {};
  (globalThis as Record<string, unknown>).EventSource = FakeEventSource;
  (globalThis as Record<string, unknown>).fetch = async (url: string, init: { body: string }) => {
    posts.push({ url, body: JSON.parse(init.body) });
    return { ok: status >= 200 && status < 300, status };
  };
  ipc = await import("./ipc");
});

describe("loopback transport", () => {
  it("opens the stream first and posts only after the ready event", async () => {
    const answer = ipc.invoke("get_config");
    await flush();
    expect(FakeEventSource.last?.url).toBe("/__qh/events");
    expect(posts).toHaveLength(0);

    FakeEventSource.last!.emit({ kind: "ready" });
    await flush();
    expect(posts).toEqual([{ url: "/__qh/invoke", body: { call: 1, cmd: "get_config", args: {} } }]);

    FakeEventSource.last!.emit({ kind: "resolve", call: 1, value: { channel: "qa" } });
    await expect(answer).resolves.toEqual({ channel: "qa" });
  });

  it("delivers channel messages before the answer and passes a rejection through unchanged", async () => {
    const seen: unknown[] = [];
    const ch = new ipc.Channel<unknown>((m) => seen.push(m));
    const answer = ipc.invoke("install_version", { version: "1.0.0", onEvent: ch });
    FakeEventSource.last!.emit({ kind: "ready" });
    await flush();
    expect(posts[0].body.args).toEqual({ version: "1.0.0", onEvent: `__CHANNEL__:${ch.id}` });

    const err = { kind: "cancelled", message: "Install was cancelled" };
    FakeEventSource.last!.emit({ kind: "channel", channel: ch.id, message: { type: "queued" } });
    FakeEventSource.last!.emit({ kind: "reject", call: posts[0].body.call, value: err });
    await expect(answer).rejects.toEqual(err);
    expect(seen).toEqual([{ type: "queued" }]);
  });

  it("rejects with text when the bridge refuses the post, and when the stream closes", async () => {
    status = 403;
    const refused = ipc.invoke("get_paths");
    FakeEventSource.last!.emit({ kind: "ready" });
    await expect(refused).rejects.toBe("invoke get_paths: bridge answered HTTP 403");

    status = 204;
    const lost = ipc.invoke("get_data_size");
    await flush();
    FakeEventSource.last!.readyState = FakeEventSource.CLOSED;
    FakeEventSource.last!.onerror?.();
    await expect(lost).rejects.toBe("IPC event stream closed");
    expect(ipc._openCounts().calls).toBe(0);
  });
});

describe("window transport", () => {
  it("reads a batch handed over as its JSON text, channel messages before the answer", async () => {
    const sent: string[] = [];
    (globalThis as Record<string, unknown>).window = { webkit: { messageHandlers: { qhIpc: { postMessage: (b: string) => sent.push(b) } } } };
    vi.resetModules();
    ipc = await import("./ipc");
    const seen: unknown[] = [];
    const ch = new ipc.Channel<unknown>((m) => seen.push(m));
    const answer = ipc.invoke("list_dedicated_servers", { onEvent: ch });
    await flush();
    const { call } = JSON.parse(sent[0]);
    const w = (globalThis as { window: { __qhIpc: { deliver: (m: unknown) => void } } }).window;
    w.__qhIpc.deliver(
      JSON.stringify([
        { kind: "channel", channel: ch.id, message: "a\u2028b" },
        { kind: "resolve", call, value: [{ server_id: "x" }] },
      ]),
    );
    await expect(answer).resolves.toEqual([{ server_id: "x" }]);
    expect(seen).toEqual(["a\u2028b"]);
  });
});
