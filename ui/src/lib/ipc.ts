// Page side of the bridge to the back end: named commands with one answer each,
// plus per-call channels. Two transports carry the same messages: the launcher
// window's WebKit message handler, and the loopback HTTP bridge used by tests.

type BackendMessage =
  | { kind: "channel"; channel: number; message: unknown }
  | { kind: "resolve"; call: number; value: unknown }
  | { kind: "reject"; call: number; value: unknown }
  | { kind: "ready" };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (value: unknown) => void;
}

interface WebkitHandler {
  postMessage(body: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qhIpc?: WebkitHandler } };
    __qhIpc?: { deliver: (messages: unknown) => void };
  }
}

const pending = new Map<number, Pending>();
const channels = new Map<number, Channel<any>>();
let lastCall = 0;
let lastChannel = 0;

export class Channel<T = unknown> {
  id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = ++lastChannel;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  // Messages for a closed channel are dropped.
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function deliverOne(msg: unknown): void {
  if (typeof msg !== "object" || msg === null) return;
  const m = msg as BackendMessage;
  switch (m.kind) {
    case "channel": {
      const ch = channels.get(m.channel);
      if (!ch) return;
      try {
        ch.onmessage(m.message);
      } catch (err) {
        // One faulty handler must not stop the rest of the batch.
        console.error("channel handler:", err);
      }
      return;
    }
    case "resolve":
    case "reject": {
      const p = pending.get(m.call);
      if (!p) return;
      pending.delete(m.call);
      if (m.kind === "resolve") p.resolve(m.value);
      else p.reject(m.value);
      return;
    }
  }
}

export function deliver(messages: unknown): void {
  // The window hands over the batch's JSON text (see the shell's deliver script).
  const batch = typeof messages === "string" ? JSON.parse(messages) : messages;
  const list = Array.isArray(batch) ? batch : [batch];
  for (const msg of list) deliverOne(msg);
}

if (typeof window !== "undefined") {
  window.__qhIpc = { deliver };
}

function webkitHandler(): WebkitHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.qhIpc;
}

// Loopback bridge: one event stream per page, opened before the first call.
let streamReady: Promise<void> | null = null;

function failAllPending(reason: string): void {
  const all = [...pending.values()];
  pending.clear();
  for (const p of all) p.reject(reason);
}

function openStream(): Promise<void> {
  if (streamReady) return streamReady;
  streamReady = new Promise<void>((resolve, reject) => {
    let ready = false;
    const es = new EventSource("/__qh/events");
    es.onmessage = (ev: MessageEvent<string>) => {
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        console.error("ipc: unreadable event", ev.data);
        return;
      }
      if ((msg as { kind?: unknown } | null)?.kind === "ready") {
        ready = true;
        resolve();
        return;
      }
      deliverOne(msg);
    };
    es.onerror = () => {
      if (es.readyState !== EventSource.CLOSED) return; // the browser reconnects by itself
      streamReady = null;
      if (!ready) reject("IPC event stream could not be opened");
      failAllPending("IPC event stream closed");
    };
  });
  return streamReady;
}

async function postCall(call: number, cmd: string, args: Record<string, unknown>): Promise<void> {
  await openStream();
  const res = await fetch("/__qh/invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ call, cmd, args }),
    credentials: "same-origin",
  });
  if (!res.ok) throw `invoke ${cmd}: bridge answered HTTP ${res.status}`;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const call = ++lastCall;
  const body = args ?? {};
  return new Promise<T>((resolve, reject) => {
    pending.set(call, { resolve: resolve as (v: unknown) => void, reject });
    const fail = (reason: unknown) => {
      if (!pending.delete(call)) return;
      reject(typeof reason === "string" ? reason : `invoke ${cmd}: ${String(reason)}`);
    };
    const handler = webkitHandler();
    if (handler) {
      try {
        handler.postMessage(JSON.stringify({ call, cmd, args: body }));
      } catch (err) {
        fail(err);
      }
    } else {
      postCall(call, cmd, body).catch(fail);
    }
  });
}

// Test hook: how many calls and channels are still open.
export function _openCounts(): { calls: number; channels: number } {
  return { calls: pending.size, channels: channels.size };
}
