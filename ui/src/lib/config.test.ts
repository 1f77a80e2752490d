import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBackend } from "../test/fakeBackend";

let backend: ReturnType<typeof installFakeBackend>;
let c: typeof import("./config");

const cfg = (over: Record<string, unknown> = {}) => ({
  manifest_base_url: "https://releases.example.invalid/tooling/releases/",
  channel: "stable",
  last_played_version: null,
  use_steam: true,
  server_profiles: [],
  ...over,
});

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  c = await import("./config");
});

describe("config store", () => {
  it("shares one load between callers", async () => {
    const a = c.ensureConfigLoaded();
    const b = c.ensureConfigLoaded();
    expect(a).toBe(b);
    expect(backend.calls("get_config")).toHaveLength(1);
    expect(c.currentChannel()).toBe("qa");
    backend.resolve("get_config", cfg());
    await a;
    expect(c.currentChannel()).toBe("stable");
  });

  it("does not retry a failed load and keeps the defaults", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const a = c.ensureConfigLoaded();
    backend.reject("get_config", { kind: "io", message: "I/O error: denied" });
    await a;
    await c.ensureConfigLoaded();
    expect(backend.calls("get_config")).toHaveLength(1);
    expect(c.config()).toBeNull();
    expect(c.currentChannel()).toBe("qa");
    expect(c.lastPlayedVersion()).toBeNull();
    expect(log.mock.calls[0][0]).toBe("ensureConfigLoaded:");
    log.mockRestore();
  });

  it("takes the saved record from the answer, and keeps it when a save fails", async () => {
    const load = c.ensureConfigLoaded();
    backend.resolve("get_config", cfg());
    await load;

    const ok = c.saveManifestUrl("  https://x.invalid/a ");
    expect(backend.calls("set_manifest_url")[0].args).toEqual({ url: "  https://x.invalid/a " });
    backend.resolve("set_manifest_url", cfg({ manifest_base_url: "https://x.invalid/a/" }));
    await ok;
    expect(c.config()?.manifest_base_url).toBe("https://x.invalid/a/");

    const bad = c.saveChannel("nightly");
    const err = { kind: "io", message: "I/O error: read-only" };
    backend.reject("set_channel", err);
    await expect(bad).rejects.toBe(err);
    expect(c.currentChannel()).toBe("stable");

    const steam = c.saveUseSteam(false);
    await flush();
    expect(backend.calls("set_use_steam")[0].args).toEqual({ enabled: false });
    backend.resolve("set_use_steam", cfg({ use_steam: false, manifest_base_url: "https://x.invalid/a/" }));
    await steam;
    expect(c.config()?.use_steam).toBe(false);
  });
});
