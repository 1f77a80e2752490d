import assert from "node:assert/strict";
import fs from "node:fs";
import { waitFor } from "../lib/env.mjs";
import { caFile, manifest, startReleaseServer } from "../lib/release-server.mjs";
import { By, withWindow } from "../lib/window.mjs";

const value = async (win, css) => (await win.$(css)).getAttribute("value");
const button = (win, label) => win.driver.findElement(By.xpath(`//main//button[normalize-space(.)="${label}"]`));

async function urlMessage(win) {
  const el = await win.waitFor("[data-testid=url-message]");
  return { text: (await el.getText()).trim(), ok: (await el.getAttribute("class")).includes("text-green-400") };
}

// Waits until the button shows its caption again (it reads "Testing…" or "…" while busy).
async function pressAndRead(win, label) {
  await (await button(win, label)).click();
  await waitFor(async () => (await button(win, label).then((b) => b.isEnabled()).catch(() => false)), {
    timeout: 15_000,
    what: `${label} to come back`,
  });
  return urlMessage(win);
}

export const tests = [
  {
    needs: ["get_config", "set_manifest_url", "set_channel", "set_use_steam", "fetch_manifest", "get_paths"],
    name: "Settings reads and changes every control; the drop-down shows its channel readably",
    async run(size) {
      const server = await startReleaseServer({ "/tooling/releases/manifest.json": { body: manifest() } });
      try {
        const settings = { manifest_base_url: server.baseUrl, channel: "stable", use_steam: false };
        await withWindow({ size, settings, caFile: caFile() }, async (win) => {
          const { world } = win;
          await win.click("aside a[title=Settings]");
          await win.waitHeading("Settings");
          await waitFor(async () => (await value(win, "#manifest-url")) === server.baseUrl, { what: "the stored URL" });
          assert.equal(await value(win, "#channel"), "stable");
          assert.equal(await win.script(() => document.querySelector("#channel").textContent.trim()), "stable");
          assert.equal(await (await win.$("input[type=checkbox]")).isSelected(), false);
          await win.screenshot("settings");
          await win.checkControls("Settings");
          // The page draws its drop-down, the box and its list: a light toolkit theme leaves
          // both readable.
          await win.script(() => (document.documentElement.style.colorScheme = "light"));
          try {
            assert.ok((await win.checkControls("Settings in light controls")).includes("button#channel[button]"));
            await win.checkOpenList("#channel", "Settings in light controls");
            win.key("Escape");
            await win.gone("[role=listbox]");
          } finally {
            await win.script(() => (document.documentElement.style.colorScheme = ""));
          }

          // Where the screen is taller than the window, its bar is the theme's thin one: 10 px,
          // a thumb of #737373 at 40 % over the page, not the toolkit's own.
          const bar = await win.script(() => {
            const m = document.querySelector("main");
            const r = m.getBoundingClientRect();
            return { scrolls: m.scrollHeight > m.clientHeight, width: m.offsetWidth - m.clientWidth, right: r.right, top: r.top, height: r.height };
          });
          if (bar.scrolls) {
            assert.equal(bar.width, 10, "the main area's scrollbar is not the theme's");
            const shot = await win.screenshot("settings-scrollbar");
            const y = bar.top + bar.height / 2;
            const page = win.pixelAt(shot, bar.right - 20, y);
            const thumb = win.pixelAt(shot, bar.right - 5, y);
            for (let i = 0; i < 3; i++)
              assert.ok(Math.abs(thumb[i] - (0.4 * 115 + 0.6 * page[i])) <= 12, `thumb ${thumb} over page ${page}`);
          }

          const list = await win.checkOpenList("#channel", "Settings");
          assert.equal(list.style[0], "rgb(23, 23, 23)", "the list's background is the theme's #171717");
          await win.screenshot("settings-channel-open");
          await win.pickChoice("nightly");
          await waitFor(() => world.readSettings().channel === "nightly", { what: "channel nightly stored" });
          // The page draws the stored answer after the save returns, not with it.
          await waitFor(async () => (await value(win, "#channel")) === "nightly", { what: "nightly drawn" });
          await win.checkControls("Settings with nightly chosen");
          await win.screenshot("settings-nightly");
          // The keyboard: Enter opens at the chosen entry, arrows move, Enter picks, Escape
          // closes without picking, and a typed letter picks in place while closed.
          await win.script(() => document.querySelector("#channel").focus());
          win.key("Return");
          await win.waitFor("[role=listbox]");
          win.key("Down");
          win.key("Return");
          await win.gone("[role=listbox]");
          await waitFor(() => world.readSettings().channel === "all", { what: "channel all by the keyboard" });
          await waitFor(async () => (await value(win, "#channel")) === "all", { what: "all drawn" });
          win.key("Return");
          await win.waitFor("[role=listbox]");
          win.key("Home");
          win.key("Escape");
          await win.gone("[role=listbox]");
          assert.equal(await value(win, "#channel"), "all", "Escape picked nothing");
          win.type("n");
          await waitFor(() => world.readSettings().channel === "nightly", { what: "channel nightly by typing" });
          await waitFor(async () => (await win.script(() => document.querySelector("#channel").textContent.trim())) === "nightly", {
            what: "nightly drawn after typing",
          });

          await win.click("input[type=checkbox]");
          await waitFor(() => world.readSettings().use_steam === true, { what: "Use Steam stored" });
          await waitFor(async () => (await win.$("input[type=checkbox]")).isSelected(), { what: "Use Steam drawn checked" });

          // Typing over the whole field: an emptied field would take the stored URL back.
          const typed = server.baseUrl.replace(/\/$/, "");
          await win.mouseOn("#manifest-url");
          win.key("ctrl+a");
          win.type(typed);
          await waitFor(async () => (await value(win, "#manifest-url")) === typed, { what: "the typed URL" });
          assert.deepEqual(await pressAndRead(win, "Save"), { text: "Saved", ok: true });
          assert.equal(world.readSettings().manifest_base_url, server.baseUrl);
          assert.deepEqual(await pressAndRead(win, "Test"), { text: "Connected — 2 versions found", ok: true });

          await (await button(win, "Open")).click();
          await (await button(win, "Open logs folder")).click();
          await waitFor(() => fs.existsSync(world.openerLog) && fs.readFileSync(world.openerLog, "utf8").split("\n").length > 2, {
            what: "both folders opened",
          });
          const opened = fs.readFileSync(world.openerLog, "utf8");
          assert.match(opened, /com\.quillhaven\.launcher\/versions/);
          assert.match(opened, /com\.quillhaven\.launcher\/logs/);

          await (await button(win, "Create diagnostics bundle")).click();
          await win.waitFor("[data-testid=diagnostics-path], [data-testid=diagnostics-error]");

          await (await button(win, "Uninstall Quillhaven Launcher")).click();
          await win.waitFor("[role=dialog]");
          await win.checkControls("the uninstall dialog");
          await win.screenshot("settings-uninstall-dialog");
          const box = "[role=dialog] input[type=checkbox]";
          assert.equal(await (await win.$(box)).isSelected(), true);
          await win.click(box);
          await win.driver.findElement(By.xpath('//*[@role="dialog"]//button[normalize-space(.)="Cancel"]')).click();
          await win.gone("[role=dialog]");
          await (await button(win, "Uninstall Quillhaven Launcher")).click();
          assert.equal(await (await win.waitFor(box)).isSelected(), false, "the dialog forgot the last choice");
        });
      } finally {
        await server.stop();
      }
    },
  },
];
