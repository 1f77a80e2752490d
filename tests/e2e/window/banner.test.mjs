import assert from "node:assert/strict";
import { caFile, manifest, sha256, startReleaseServer } from "../lib/release-server.mjs";
import { waitFor } from "../lib/env.mjs";
import { By, withWindow } from "../lib/window.mjs";

const INSTALLER = "launcher/QuillhavenLauncher-1.5.0-setup.exe";
const banner = "[data-testid=update-banner]";

export const tests = [
  {
    needs: ["get_config", "check_launcher_update"],
    name: "an offered launcher update shows the banner over the screens; Later hides it",
    async run(size) {
      const installer = Buffer.alloc(1536, 7);
      const launcher = {
        latest_version: "1.5.0",
        platforms: { "windows-x86_64": { file: INSTALLER, size_bytes: 1536, sha256: sha256(installer) } },
      };
      const server = await startReleaseServer({
        "/tooling/releases/manifest.json": { body: manifest({ launcher }) },
        [`/tooling/releases/${INSTALLER}`]: { body: installer },
      });
      try {
        await withWindow({ size, settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (win) => {
          await win.waitFor(banner, { timeout: 10_000 });
          assert.equal(await win.text(`${banner} .font-display`), "Launcher update available");
          assert.equal(await win.text("[data-testid=update-detail]"), "v0.7.0 → v1.5.0 · 1.5 KiB");
          await win.screenshot("banner");
          await win.driver.findElement(By.xpath(`//*[@data-testid="update-banner"]//button[normalize-space(.)="Later"]`)).click();
          await win.gone(banner);
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "check_launcher_update", "apply_launcher_update"],
    name: "Update now shows the installer's download as it goes, as an install does",
    async run(size) {
      // 2 MiB sent 128 KiB at a time, 150 ms apart: a download of a few seconds.
      const installer = Buffer.alloc(2 << 20, 7);
      const launcher = {
        latest_version: "1.5.0",
        platforms: { "windows-x86_64": { file: INSTALLER, size_bytes: installer.length, sha256: sha256(installer) } },
      };
      const server = await startReleaseServer({
        "/tooling/releases/manifest.json": { body: manifest({ launcher }) },
        [`/tooling/releases/${INSTALLER}`]: { body: installer, chunkBytes: 128 << 10, chunkDelayMs: 150 },
      });
      try {
        await withWindow({ size, settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (win) => {
          await win.waitFor(banner, { timeout: 10_000 });
          await win.mouseOn(`${banner} button:last-of-type`);
          const seen = new Set();
          const status = `${banner} [data-testid=update-progress] [data-testid=install-status]`;
          await waitFor(
            async () => {
              const text = await win.textOf(status);
              if (text?.startsWith("Downloading ")) seen.add(text.replace(/ · .*/, ""));
              return seen.size >= 3;
            },
            { timeout: 15_000, interval: 50, what: `the download's progress in the banner (seen: ${[...seen].join(" | ")})` },
          );
          assert.ok([...seen].every((t) => / \/ 2\.0 MiB$/.test(t)), [...seen].join(" | "));
          assert.equal(await win.textOf(`${banner} button:last-of-type`), "Updating…");
          await win.screenshot("banner-update-progress");
          // The stand-in installer cannot start: the banner says why and the progress goes.
          await win.waitFor("[data-testid=update-error]", { timeout: 15_000 });
          assert.match(await win.textOf("[data-testid=update-error]"), /^spawn installer: /);
          await win.gone(`${banner} [data-testid=update-progress]`);
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "check_launcher_update", "apply_launcher_update"],
    name: "a failed update's message stays through the next checks; Enter on Update now tries again, Later puts it away",
    async run(size) {
      const installer = Buffer.alloc(1536, 7);
      const launcher = {
        latest_version: "1.5.0",
        // A digest that the installer does not have.
        platforms: { "windows-x86_64": { file: INSTALLER, size_bytes: 1536, sha256: sha256(Buffer.alloc(1536, 8)) } },
      };
      const server = await startReleaseServer({
        "/tooling/releases/manifest.json": { body: manifest({ launcher }) },
        [`/tooling/releases/${INSTALLER}`]: { body: installer },
      });
      const error = "[data-testid=update-error]";
      const updateNow = `${banner} button:last-of-type`;
      try {
        await withWindow({ size, settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (win) => {
          await win.waitFor(banner, { timeout: 10_000 });
          await win.mouseOn(updateNow);
          await win.waitFor(error, { timeout: 15_000 });
          const message = await win.textOf(error);
          assert.match(message, /^Integrity check failed/);
          // The Library's refresh checks again; the message is still there after it.
          const checks = win.pageCalls("check_launcher_update");
          await waitFor(() => win.pageCalls("check_launcher_update") > checks, { timeout: 30_000, what: "the next check" });
          await waitFor(async () => !(await win.script(() => document.querySelector("[data-testid=update-banner] button[disabled]"))), {
            what: "the check to settle",
          });
          assert.equal(await win.textOf(error), message);
          await win.screenshot("banner-failed-update");

          // From "Later", Tab reaches "Update now"; Enter tries again, which clears the message
          // until that attempt fails too.
          await win.script((sel) => document.querySelector(sel).focus(), `${banner} button:first-of-type`);
          win.key("Tab");
          await waitFor(() => win.script((sel) => document.activeElement === document.querySelector(sel), updateNow), {
            what: "the focus on Update now",
          });
          const applies = win.pageCalls("apply_launcher_update");
          win.key("Return");
          await waitFor(() => win.pageCalls("apply_launcher_update") > applies, { what: "the second attempt" });
          await win.waitFor(error, { timeout: 15_000 });
          assert.match(await win.textOf(error), /^Integrity check failed/);

          await win.mouseOn(`${banner} button:first-of-type`);
          await win.gone(banner);
        });
      } finally {
        await server.stop();
      }
    },
  },
];
