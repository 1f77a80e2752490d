import assert from "node:assert/strict";
import { caFile, manifest, sha256, startReleaseServer } from "../lib/release-server.mjs";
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
];
