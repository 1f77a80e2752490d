import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBackend } from "../test/fakeBackend";

let backend: ReturnType<typeof installFakeBackend>;
let u: typeof import("./update");

const offer = (latest: string) => ({
  current_version: "0.7.0",
  latest_version: latest,
  download_url: `https://example.invalid/${latest}.exe`,
  size_bytes: 1536,
  sha256: "0".repeat(64),
});

async function check(answer: { ok: unknown } | { err: unknown }) {
  const p = u.refreshLauncherUpdate();
  if ("ok" in answer) backend.resolve("check_launcher_update", answer.ok);
  else backend.reject("check_launcher_update", answer.err);
  await p;
}

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  u = await import("./update");
});

describe("update store", () => {
  it("starts hidden and shows an offered update", async () => {
    expect(u.visibleUpdate()).toBeNull();
    await check({ ok: offer("1.5.0") });
    expect(u.visibleUpdate()?.latest_version).toBe("1.5.0");
    expect(u.updateChecking()).toBe(false);
  });

  it("keeps a dismissed version hidden, and shows a newer one again", async () => {
    await check({ ok: offer("1.5.0") });
    u.dismissLauncherUpdate();
    expect(u.visibleUpdate()).toBeNull();
    await check({ ok: offer("1.5.0") });
    expect(u.visibleUpdate()).toBeNull();
    await check({ ok: offer("1.6.0") });
    expect(u.visibleUpdate()?.latest_version).toBe("1.6.0");
  });

  it("hides the banner when a check answers null or fails, logging the failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await check({ ok: offer("1.5.0") });
    await check({ ok: null });
    expect(u.visibleUpdate()).toBeNull();

    await check({ ok: offer("1.5.0") });
    await check({ err: { kind: "http", message: "HTTP error: 503" } });
    expect(u.visibleUpdate()).toBeNull();
    expect(log).toHaveBeenCalledWith("checkLauncherUpdate:", "HTTP error: 503");
    log.mockRestore();
  });

  it("drops a check started while one is in flight", async () => {
    const first = u.refreshLauncherUpdate();
    const second = u.refreshLauncherUpdate();
    await second;
    expect(backend.calls("check_launcher_update")).toHaveLength(1);
    expect(u.updateChecking()).toBe(true);
    backend.resolve("check_launcher_update", null);
    await first;
    expect(u.updateChecking()).toBe(false);
  });

  it("applies once, stays applying on success", async () => {
    await check({ ok: offer("1.5.0") });
    const a = u.startLauncherUpdate();
    const b = u.startLauncherUpdate();
    await b;
    expect(backend.calls("apply_launcher_update")).toHaveLength(1);
    expect(u.updateApplying()).toBe(true);
    backend.resolve("apply_launcher_update", null);
    await a;
    expect(u.updateApplying()).toBe(true);
    expect(u.updateError()).toBeNull();
  });

  it("shows a failed apply's message through later checks until a retry or Later, and allows a retry", async () => {
    await check({ ok: offer("1.5.0") });
    const a = u.startLauncherUpdate();
    backend.reject("apply_launcher_update", { kind: "integrity_failed", message: "Integrity check failed: expected a, got b" });
    await a;
    expect(u.updateApplying()).toBe(false);
    expect(u.updateError()).toBe("Integrity check failed: expected a, got b");
    expect(u.visibleUpdate()).not.toBeNull();

    const retry = u.startLauncherUpdate();
    await flush();
    expect(backend.calls("apply_launcher_update")).toHaveLength(2);
    expect(u.updateError()).toBeNull();
    backend.reject("apply_launcher_update", "spawn installer: denied");
    await retry;
    expect(u.updateError()).toBe("spawn installer: denied");

    // A check, answered or failed, leaves the message.
    await check({ ok: offer("1.5.0") });
    expect(u.updateError()).toBe("spawn installer: denied");
    await check({ err: "fetch manifest: timed out" });
    expect(u.updateError()).toBe("spawn installer: denied");
    await check({ ok: offer("1.5.0") });
    u.dismissLauncherUpdate();
    expect(u.updateError()).toBeNull();
  });

  it("shows the installer's download as it goes and drops it when the apply fails", async () => {
    await check({ ok: offer("1.5.0") });
    const a = u.startLauncherUpdate();
    await flush();
    const call = backend.calls("apply_launcher_update").at(-1)!;
    const channel = Number(String(call.args.onEvent).replace("__CHANNEL__:", ""));
    expect(Number.isInteger(channel)).toBe(true);
    const send = (message: unknown) => backend.deliver([{ kind: "channel", channel, message }]);
    send({ type: "downloading", downloaded: 1024, total: 4096 });
    expect(u.updateProgress()).toMatchObject({ type: "downloading", downloaded: 1024, total: 4096 });
    send({ type: "verifying" });
    expect(u.updateProgress()).toEqual({ type: "verifying" });
    backend.reject("apply_launcher_update", "spawn installer: denied");
    await a;
    expect(u.updateProgress()).toBeNull();
    // A retry starts without the last run's figures.
    const retry = u.startLauncherUpdate();
    expect(u.updateProgress()).toBeNull();
    backend.reject("apply_launcher_update", "spawn installer: denied");
    await retry;
  });

  it("dismiss does nothing without an update", () => {
    u.dismissLauncherUpdate();
    expect(u.visibleUpdate()).toBeNull();
  });
});
