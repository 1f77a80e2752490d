import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBackend } from "../test/fakeBackend";

let backend: ReturnType<typeof installFakeBackend>;
let inst: typeof import("./install");

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  inst = await import("./install");
});

const channelOf = (cmd: string, version: string) => {
  const call = backend.calls(cmd).find((c) => c.args.version === version);
  if (!call) throw new Error(`no ${cmd} for ${version}`);
  return { call: call.call, channel: Number(String(call.args.onEvent).replace("__CHANNEL__:", "")) };
};
const send = (version: string, ...messages: unknown[]) => {
  const { channel } = channelOf("install_version", version);
  backend.deliver(messages.map((message) => ({ kind: "channel", channel, message })));
};
const answer = async (version: string, kind: "resolve" | "reject", value: unknown) => {
  backend.deliver([{ kind, call: channelOf("install_version", version).call, value }]);
  await flush();
};
const entry = (v: string) => inst.installProgress()[v];
const installsSent = () => backend.calls("install_version").map((c) => c.args.version);

describe("install queue", () => {
  it("runs one install at a time, first in first out", async () => {
    inst.requestInstall("A");
    inst.requestInstall("B");
    expect(installsSent()).toEqual(["A"]);
    expect(entry("A")).toEqual({ type: "queued" });
    expect(entry("B")).toEqual({ type: "queued" });
    expect(inst.currentInstall()).toBe("A");
    expect(inst.installQueue()).toEqual(["B"]);

    send("A", { type: "queued" }, { type: "verifying" });
    expect(entry("A")).toEqual({ type: "verifying" });
    expect(entry("B")).toEqual({ type: "queued" });

    await answer("A", "resolve", null);
    expect(entry("A")).toEqual({ type: "done" });
    expect(inst.installGeneration()).toBe(1);
    expect(installsSent()).toEqual(["A", "B"]);
    expect(inst.currentInstall()).toBe("B");

    await answer("B", "resolve", null);
    expect(inst.currentInstall()).toBeNull();
    expect(inst.installGeneration()).toBe(2);
    expect(inst.installProgress()).toEqual({ A: { type: "done" }, B: { type: "done" } });
  });

  it("keeps a finished install's Done until the lists show the version installed", async () => {
    inst.requestInstall("A");
    await answer("A", "resolve", null);
    inst.requestInstall("B");
    send("B", { type: "extracting", file_index: 1, total: 4 });
    inst.settleInstalled(new Set(["B"]));
    // Only a finished entry goes; B's install runs on.
    expect(entry("A")).toEqual({ type: "done" });
    expect(entry("B")).toEqual({ type: "extracting", file_index: 1, total: 4 });
    inst.settleInstalled(new Set(["A", "B"]));
    expect(entry("A")).toBeUndefined();
    expect(entry("B")).toEqual({ type: "extracting", file_index: 1, total: 4 });
    // Done is no busy state: the version may be installed again.
    await answer("B", "resolve", null);
    inst.requestInstall("B");
    expect(entry("B")).toEqual({ type: "queued" });
  });

  it("marks an archive install's extraction as counting bytes, and a packaged install's not", async () => {
    inst.requestInstall("A");
    send("A", { type: "verifying" });
    send("A", { type: "extracting", file_index: 10, total: 100 });
    expect(entry("A")).toEqual({ type: "extracting", file_index: 10, total: 100, bytes: true });
  });

  it("leaves a packaged install's extraction as a count of files", async () => {
    inst.requestInstall("P");
    send("P", { type: "download_plan", cached: 0, to_download: 5, total: 5, files_cached: 0, files_total: 5 });
    send("P", { type: "extracting", file_index: 2, total: 5 });
    expect(entry("P")).toEqual({ type: "extracting", file_index: 2, total: 5 });
  });

  it("sends nothing for a version that is waiting, running or busy", async () => {
    inst.requestInstall("A");
    inst.requestInstall("B");
    inst.requestInstall("A"); // running
    inst.requestInstall("B"); // waiting
    send("A", { type: "extracting", file_index: 0, total: 1 });
    inst.requestInstall("A"); // busy
    expect(installsSent()).toEqual(["A"]);
    expect(inst.installQueue()).toEqual(["B"]);
    expect(inst.isInstallBusy("A")).toBe(true);
    expect(inst.isInstallBusy("C")).toBe(false);
  });

  it("cancels a waiting version without a command and the running one through cancel_install", async () => {
    inst.requestInstall("A");
    inst.requestInstall("B");
    inst.requestInstall("C");
    await inst.requestCancel("B");
    expect(backend.calls("cancel_install")).toHaveLength(0);
    expect(entry("B")).toBeUndefined();
    expect(inst.installQueue()).toEqual(["C"]);

    const cancelled = inst.requestCancel("A");
    expect(backend.calls("cancel_install").map((c) => c.args)).toEqual([{ version: "A" }]);
    backend.resolve("cancel_install", null);
    await cancelled;
    await answer("A", "reject", { kind: "cancelled", message: "Install was cancelled" });
    expect(entry("A")).toBeUndefined(); // back to "Download", no failure text
    expect(inst.installGeneration()).toBe(1);
    expect(installsSent()).toEqual(["A", "C"]);
  });

  it("logs a failed cancel and lets the install go on", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    inst.requestInstall("A");
    send("A", { type: "verifying" });
    const p = inst.requestCancel("A");
    backend.reject("cancel_install", "bridge gone");
    await p;
    expect(errors).toHaveBeenCalledWith("cancel install:", "bridge gone");
    expect(entry("A")).toEqual({ type: "verifying" });
    errors.mockRestore();
  });

  it("keeps a failure with the rejection's message, starts the next one, and queues again on retry", async () => {
    inst.requestInstall("A");
    inst.requestInstall("B");
    send("A", { type: "failed", reason: "HTTP error: status 500" });
    await answer("A", "reject", { kind: "http", message: "HTTP error: server answered 500" });
    expect(entry("A")).toEqual({ type: "failed", reason: "HTTP error: server answered 500" });
    expect(inst.isInstallBusy("A")).toBe(false);
    expect(installsSent()).toEqual(["A", "B"]);

    inst.requestInstall("A");
    expect(entry("A")).toEqual({ type: "queued" });
    expect(inst.installQueue()).toEqual(["A"]);
    await answer("B", "resolve", null);
    expect(installsSent()).toEqual(["A", "B", "A"]);
  });

  it("takes a plain-text rejection as the reason", async () => {
    inst.requestInstall("A");
    await answer("A", "reject", "invalid args `version` for command `install_version`");
    expect(entry("A")).toEqual({ type: "failed", reason: "invalid args `version` for command `install_version`" });
  });

  it("adds speed fields and when the count last grew to downloading messages", async () => {
    const now = vi.spyOn(Date, "now");
    inst.requestInstall("A");
    now.mockReturnValue(10_000);
    send("A", { type: "downloading", downloaded: 0, total: 4 * 1024 * 1024 });
    now.mockReturnValue(12_000);
    send("A", { type: "downloading", downloaded: 2 * 1024 * 1024, total: 4 * 1024 * 1024 });
    expect(entry("A")).toEqual({
      type: "downloading",
      downloaded: 2 * 1024 * 1024,
      total: 4 * 1024 * 1024,
      speed_bps: 1024 * 1024,
      eta_seconds: 2,
      moved_at: 12_000,
    });
    now.mockRestore();
  });

  it("ignores a message that arrives after the answer", async () => {
    inst.requestInstall("A");
    const { channel, call } = channelOf("install_version", "A");
    backend.deliver([
      { kind: "resolve", call, value: null },
      { kind: "channel", channel, message: { type: "downloading", downloaded: 1, total: 2 } },
    ]);
    await flush();
    expect(entry("A")).toEqual({ type: "done" });
    backend.deliver([{ kind: "channel", channel, message: { type: "verifying" } }]);
    expect(entry("A")).toEqual({ type: "done" });
    expect(inst.installGeneration()).toBe(1);
  });
});

describe("deleteInstalledVersion", () => {
  it("drops the entry and bumps the counter on success", async () => {
    inst.requestInstall("A");
    await answer("A", "reject", { kind: "io", message: "I/O error: disk full" });
    const gen = inst.installGeneration();
    const p = inst.deleteInstalledVersion("A");
    backend.resolve("delete_version", null);
    await p;
    expect(entry("A")).toBeUndefined();
    expect(inst.installGeneration()).toBe(gen + 1);
  });

  it("passes a failure on unchanged and keeps the state", async () => {
    inst.requestInstall("A");
    await answer("A", "reject", { kind: "io", message: "I/O error: disk full" });
    const gen = inst.installGeneration();
    const err = { kind: "version_running", message: "Version 'A' is currently running — close the game before deleting" };
    const p = inst.deleteInstalledVersion("A");
    backend.reject("delete_version", err);
    await expect(p).rejects.toBe(err);
    expect(entry("A")).toEqual({ type: "failed", reason: "I/O error: disk full" });
    expect(inst.installGeneration()).toBe(gen);
  });

  it("arms Cancel only a moment after the Download click, so that a double click does not cancel", () => {
    const at = 1_000;
    for (const [after, armed] of [
      [0, false],
      [80, false],
      [inst.CANCEL_ARM_MS - 1, false],
      [inst.CANCEL_ARM_MS, true],
      [10_000, true],
    ] as const) {
      expect(inst.cancelArmed(at, at + after), `${after} ms after`).toBe(armed);
    }
    // A row drawn afresh (the screen shown again) has seen no Download click.
    expect(inst.cancelArmed(undefined, at)).toBe(true);
  });
});
