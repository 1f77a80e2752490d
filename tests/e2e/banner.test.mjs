import assert from "node:assert/strict";
import { withApp } from "./lib/app.mjs";
import { waitFor } from "./lib/env.mjs";
import { caFile, manifest, sha256, startReleaseServer } from "./lib/release-server.mjs";

const INSTALLER = "launcher/QuillhavenLauncher-1.5.0-setup.exe";

function launcherBlock(bytes) {
  return {
    latest_version: "1.5.0",
    platforms: {
      "windows-x86_64": {
        file: INSTALLER,
        size_bytes: 1536,
        // Deliberately not the digest of what the server hands out.
        sha256: sha256(Buffer.concat([bytes, Buffer.from("x")])),
      },
    },
  };
}

async function withReleaseServer(routes, body) {
  const server = await startReleaseServer(routes);
  try {
    return await body(server);
  } finally {
    await server.stop();
  }
}

const banner = "[data-testid=update-banner]";

export const tests = [
  {
    needs: ["get_config", "check_launcher_update", "apply_launcher_update"],
    name: "an offered update shows the banner; Later hides it for this page life",
    async run() {
      const installer = Buffer.alloc(1536, 7);
      const routes = {
        "/tooling/releases/manifest.json": { body: manifest({ launcher: launcherBlock(installer) }) },
        [`/tooling/releases/${INSTALLER}`]: { body: installer },
      };
      await withReleaseServer(routes, async (server) => {
        await withApp({ settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (app) => {
          const { page } = app;
          await app.open("/");
          await page.waitForSelector(banner, { timeout: 8000 });
          assert.equal(await page.textContent(`${banner} .font-display`), "Launcher update available");
          assert.equal(await page.textContent("[data-testid=update-detail]"), "v0.7.0 → v1.5.0 · 1.5 KiB");
          assert.equal(await page.textContent(`${banner} button >> nth=1`), "Update now");
          await app.screenshot("banner");

          await page.click(`${banner} >> text=Later`);
          assert.equal(await page.locator(banner).count(), 0);
          // The banner goes with the screen change too: it belongs to the shell.
          await page.click("aside a[title=About]");
          await page.waitForSelector("main h1 >> text=About");
          assert.equal(await page.locator(banner).count(), 0);

          await page.reload();
          await page.waitForSelector(banner, { timeout: 8000 });
        });
      });
    },
  },
  {
    needs: ["get_config", "check_launcher_update", "apply_launcher_update"],
    name: "Update now shows Updating…, sends one apply, and a failed apply shows its message and allows a retry",
    async run() {
      const installer = Buffer.alloc(1536, 7);
      const routes = {
        "/tooling/releases/manifest.json": { body: manifest({ launcher: launcherBlock(installer) }) },
        // Slow enough to see the applying state.
        [`/tooling/releases/${INSTALLER}`]: { body: installer, delayMs: 1200 },
      };
      await withReleaseServer(routes, async (server) => {
        await withApp({ settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (app) => {
          const { page } = app;
          await app.open("/");
          await page.waitForSelector(banner, { timeout: 8000 });
          // Two presses in one go: the second must be dropped.
          await page.$eval(`${banner} button >> nth=1`, (b) => {
            b.click();
            b.click();
          });
          await waitFor(async () => (await page.textContent(`${banner} button >> nth=1`)) === "Updating…", {
            what: "Updating…",
          });
          assert.equal(await page.isDisabled(`${banner} button >> nth=0`), true);
          assert.equal(await page.isDisabled(`${banner} button >> nth=1`), true);

          const error = await page.waitForSelector("[data-testid=update-error]", { timeout: 15000 });
          assert.match(await error.textContent(), /^Integrity check failed: expected [0-9a-f]{64}, got [0-9a-f]{64}$/);
          assert.equal(app.callsOf("apply_launcher_update").length, 1);
          assert.equal(await page.textContent(`${banner} button >> nth=1`), "Update now");
          assert.equal(await page.isEnabled(`${banner} button >> nth=0`), true);
          await app.screenshot("banner-failed");

          await page.click(`${banner} >> text=Update now`);
          await waitFor(() => app.callsOf("apply_launcher_update").length === 2, { what: "the retry" });
          await waitFor(async () => (await page.locator("[data-testid=update-error]").count()) === 0, {
            what: "the error to clear while retrying",
          });
          await page.waitForSelector("[data-testid=update-error]", { timeout: 15000 });
        });
      });
    },
  },
  {
    needs: ["get_config", "check_launcher_update", "apply_launcher_update"],
    name: "no banner when the manifest offers no newer launcher",
    async run() {
      const routes = {
        "/tooling/releases/manifest.json": {
          body: manifest({
            launcher: {
              latest_version: "0.7.0",
              platforms: { "windows-x86_64": { file: INSTALLER, size_bytes: 1, sha256: "b".repeat(64) } },
            },
          }),
        },
      };
      await withReleaseServer(routes, async (server) => {
        await withApp({ settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (app) => {
          await app.open("/");
          await waitFor(() => server.requests.includes("/tooling/releases/manifest.json"), {
            what: "the manifest request",
          });
          await app.page.waitForTimeout(600);
          assert.equal(await app.page.locator(banner).count(), 0);
          assert.deepEqual(app.consoleErrors.filter((e) => e.startsWith("checkLauncherUpdate:")), []);
        });
      });
    },
  },
];
