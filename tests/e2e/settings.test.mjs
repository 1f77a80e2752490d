import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { withApp } from "./lib/app.mjs";
import { UNREACHABLE_URL } from "./lib/bridge.mjs";
import { choiceOptions, choiceValue, chooseOption, waitFor } from "./lib/env.mjs";
import { caFile, manifest, startReleaseServer } from "./lib/release-server.mjs";

const url = "#manifest-url";
const message = "[data-testid=url-message]";

async function urlResult(page) {
  const el = await page.waitForSelector(message, { timeout: 15000 });
  const cls = await el.getAttribute("class");
  return { text: await el.textContent(), ok: cls.includes("text-green-400") };
}

async function press(page, label) {
  await page.click(`main button:text-is("${label}")`);
}

// Waits for the button to come back from its busy caption, then reads the result line.
async function pressAndRead(page, label) {
  await press(page, label);
  await page.waitForSelector(`main button:text-is("${label}"):enabled`, { timeout: 15000 });
  return urlResult(page);
}

// Swaps the settings file for a folder, so that the next load fails with an I/O error.
function breakSettings(bridge) {
  fs.renameSync(bridge.settingsFile, `${bridge.settingsFile}.saved`);
  fs.mkdirSync(bridge.settingsFile);
}
function mendSettings(bridge) {
  fs.rmdirSync(bridge.settingsFile);
  fs.renameSync(`${bridge.settingsFile}.saved`, bridge.settingsFile);
}

export const tests = [
  {
    needs: ["get_config", "set_manifest_url", "fetch_manifest", "get_paths"],
    name: "manifest URL: the field shows the stored URL, Save stores it, Test reports fresh, cached and failed answers",
    async run() {
      const server = await startReleaseServer({
        "/tooling/releases/manifest.json": { body: manifest() },
      });
      try {
        await withApp({ settings: { manifest_base_url: server.baseUrl }, caFile: caFile() }, async (app) => {
          const { page, bridge } = app;
          await app.open("/settings");
          await waitFor(async () => (await page.inputValue(url)) === server.baseUrl, { what: "the stored URL" });

          // An emptied field takes the stored URL back at once.
          await page.fill(url, "");
          assert.equal(await page.inputValue(url), server.baseUrl);

          const typed = server.baseUrl.replace(/\/$/, "");
          await page.fill(url, typed);
          assert.deepEqual(await pressAndRead(page, "Save"), { text: "Saved", ok: true });
          assert.equal(bridge.readSettings().manifest_base_url, server.baseUrl);
          assert.equal(await page.inputValue(url), typed, "the field keeps the text as typed");
          assert.deepEqual(app.callsOf("set_manifest_url").at(-1).args, { url: typed });

          assert.deepEqual(await pressAndRead(page, "Test"), { text: "Connected — 2 versions found", ok: true });
          assert.deepEqual(app.callsOf("fetch_manifest").at(-1).args, { force: true });

          // Server gone, cache present: the answer must not read as connected.
          await server.stop();
          assert.deepEqual(await pressAndRead(page, "Test"), {
            text: "Could not reach the release server — the cached manifest holds 2 versions",
            ok: false,
          });

          const missing = server.baseUrl.replace("/tooling/releases/", "/nothing/here/");
          await page.fill(url, missing);
          const notFound = await pressAndRead(page, "Test");
          assert.equal(notFound.ok, false);
          assert.match(notFound.text, /^(HTTP error: |Could not reach)/);
          assert.equal(bridge.readSettings().manifest_base_url, missing, "a failed test keeps the tested URL stored");

          await page.fill(url, "not a url");
          const bad = await pressAndRead(page, "Test");
          assert.equal(bad.ok, false);
          assert.match(bad.text, /^URL parse error: /);
          assert.equal(bridge.readSettings().manifest_base_url, "not a url/");
        });
      } finally {
        await server.stop().catch(() => {});
      }
    },
  },
  {
    needs: ["get_config", "set_manifest_url", "fetch_manifest", "get_paths"],
    name: "manifest URL: Test without a cache reports the offline error; blanks are saved as empty",
    async run() {
      await withApp({}, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        await waitFor(async () => (await page.inputValue(url)) === UNREACHABLE_URL, { what: "the stored URL" });
        const offline = await pressAndRead(page, "Test");
        assert.equal(offline.ok, false);
        assert.match(offline.text, /^Offline and no cached manifest available: /);

        // Blanks alone are not an empty field: Save stays enabled and stores an empty URL.
        await page.fill(url, "   ");
        assert.equal(await page.isEnabled('main button:text-is("Save")'), true);
        assert.deepEqual(await pressAndRead(page, "Save"), { text: "Saved", ok: true });
        assert.deepEqual(app.callsOf("set_manifest_url").at(-1).args, { url: "   " });
        assert.equal(bridge.readSettings().manifest_base_url, "");
      });
    },
  },
  {
    needs: ["get_config", "set_manifest_url"],
    name: "manifest URL: a failed save shows the back end's message",
    async run() {
      await withApp({}, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        await page.waitForSelector("#channel");
        breakSettings(bridge);
        const failed = await pressAndRead(page, "Save");
        assert.equal(failed.ok, false);
        assert.match(failed.text, /^I\/O error: /);
        mendSettings(bridge);
      });
    },
  },
  {
    needs: ["get_config", "set_channel", "set_use_steam"],
    name: "channel and Steam: changes are stored; a failed save shows its message and restores the stored value",
    async run() {
      await withApp({}, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        await page.waitForSelector("#channel");
        assert.equal(await choiceValue(page, "#channel"), "qa");
        assert.deepEqual(await choiceOptions(page, "#channel"), ["qa", "stable", "nightly", "all"]);
        const steam = page.getByLabel("Use Steam");
        assert.equal(await steam.isChecked(), true);

        await chooseOption(page, "#channel", "nightly");
        await waitFor(() => bridge.readSettings().channel === "nightly", { what: "the stored channel" });
        await steam.uncheck();
        await waitFor(() => bridge.readSettings().use_steam === false, { what: "the stored Steam switch" });
        assert.deepEqual(app.callsOf("set_use_steam").at(-1).args, { enabled: false });

        breakSettings(bridge);
        await chooseOption(page, "#channel", "all");
        const channelError = await page.waitForSelector("[data-testid=channel-error]", { timeout: 10000 });
        assert.match(await channelError.textContent(), /^I\/O error: /);
        assert.equal(await choiceValue(page, "#channel"), "nightly");

        // click, not check: the box may already be back by the time the click returns.
        await steam.click();
        const steamError = await page.waitForSelector("[data-testid=steam-error]", { timeout: 10000 });
        assert.match(await steamError.textContent(), /^I\/O error: /);
        assert.equal(await steam.isChecked(), false);
        mendSettings(bridge);

        // The next change that works clears the message.
        await chooseOption(page, "#channel", "all");
        await waitFor(() => bridge.readSettings().channel === "all", { what: "channel all" });
        await waitFor(async () => (await page.locator("[data-testid=channel-error]").count()) === 0, {
          what: "the channel error to clear",
        });
      });
    },
  },
  {
    needs: ["get_config"],
    name: "channel: the drop-down shows the stored channel, and none for one outside the list",
    async run() {
      for (const [stored, shown] of [["nightly", "nightly"], ["beta", ""]]) {
        await withApp({ settings: { manifest_base_url: UNREACHABLE_URL, channel: stored } }, async (app) => {
          await app.open("/settings");
          await app.page.waitForSelector("#channel");
          // The box shows no entry for a channel outside the list, and keeps the stored one.
          assert.equal(await app.page.$eval("#channel", (el) => el.textContent.trim()), shown, `stored ${stored}`);
          assert.equal(await choiceValue(app.page, "#channel"), stored, `stored ${stored}`);
        });
      }
    },
  },
  {
    needs: ["get_config", "get_paths"],
    name: "the screen fills in when the settings answer late",
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        let release;
        const held = new Promise((r) => (release = r));
        await app.intercept("get_config", async (route) => {
          await held;
          await route.continue();
        });
        await app.open("/settings");
        await page.waitForTimeout(400);
        assert.equal(await page.inputValue(url), "");
        assert.equal(await page.locator("#channel").count(), 0);
        assert.equal(await page.getByText("Use Steam").count(), 0);
        release();
        await page.waitForSelector("#channel");
        await waitFor(async () => (await page.inputValue(url)) === UNREACHABLE_URL, { what: "the URL" });
        await page.waitForSelector("[data-testid=versions-dir]");
      });
    },
  },
  {
    needs: ["get_paths", "open_versions_folder", "open_logs_folder"],
    name: "folders: the versions folder is shown, Open and Open logs folder hand it to the opener",
    async run() {
      await withApp({}, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        const dir = await page.waitForSelector("[data-testid=versions-dir]");
        const versionsDir = path.join(bridge.dataRoot, "versions");
        assert.equal(await dir.textContent(), versionsDir);

        const opened = () => (fs.existsSync(bridge.openerLog) ? fs.readFileSync(bridge.openerLog, "utf8") : "");
        await press(page, "Open");
        await waitFor(() => opened().includes(versionsDir), { what: "the versions folder to be opened" });
        await page.click("main button:text-is('Open logs folder')");
        await waitFor(() => opened().includes(path.join(bridge.dataRoot, "logs")), { what: "the logs folder" });
      });
    },
  },
  {
    needs: ["create_diagnostics_bundle"],
    name: "diagnostics bundle: its path is shown, and a failure's message in its place",
    async run() {
      await withApp({}, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        await page.click("main button:text-is('Create diagnostics bundle')");
        const shown = await page.waitForSelector("[data-testid=diagnostics-path]", { timeout: 15000 });
        const bundle = await shown.textContent();
        assert.match(path.basename(bundle), /^QuillhavenLauncher-diagnostics-\d{8}T\d{6}Z-[0-9a-f-]{36}\.zip$/);
        assert.ok(fs.statSync(bundle).size > 0, "bundle file missing");
        assert.equal(path.dirname(bundle), bridge.tmpDir);

        // A bundle that cannot be made shows why, in place of the path.
        await app.intercept("create_diagnostics_bundle", (route) => route.abort());
        await page.click("main button:text-is('Create diagnostics bundle')");
        const err = await page.waitForSelector("[data-testid=diagnostics-error]", { timeout: 10000 });
        assert.match(await err.textContent(), /create_diagnostics_bundle/);
        assert.equal(await page.locator("[data-testid=diagnostics-path]").count(), 0);
      });
    },
  },
  {
    needs: ["get_paths", "get_data_size"],
    name: "uninstall dialog: label names all data with the size, the choice is kept, the busy state locks it",
    async run() {
      const prepare = (root) => {
        fs.mkdirSync(path.join(root, "versions/1.0.0"), { recursive: true });
        fs.writeFileSync(path.join(root, "versions/1.0.0/data.bin"), Buffer.alloc(1536));
      };
      await withApp({ prepare }, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        const openDialog = async () => {
          await page.click("main button:text-is('Uninstall Quillhaven Launcher')");
          await page.waitForSelector("[role=dialog]");
        };
        await openDialog();
        assert.equal(await page.textContent("[role=dialog] h2"), "Uninstall the launcher?");
        await page.waitForSelector("[data-testid=data-size]");
        const label = (await page.innerText("[role=dialog] label")).replace(/\s+/g, " ").trim();
        assert.match(label, /^Also delete all launcher data: game versions, settings and logs ?\(1\.5 KiB of game files\)$/);
        await app.screenshot("settings-uninstall");

        const box = page.locator("[role=dialog] input[type=checkbox]");
        assert.equal(await box.isChecked(), true);
        await box.uncheck();
        await page.click("[role=dialog] button:text-is('Cancel')");
        assert.equal(await page.locator("[role=dialog]").count(), 0);
        await openDialog();
        assert.equal(await box.isChecked(), false, "the choice was not kept");

        // A click on the dimmed area closes the dialog; one inside it does not.
        await page.click("[role=dialog] h2");
        assert.equal(await page.locator("[role=dialog]").count(), 1);
        await page.mouse.click(5, 5);
        assert.equal(await page.locator("[role=dialog]").count(), 0);

        await openDialog();
        let release;
        const held = new Promise((r) => (release = r));
        await app.intercept("uninstall_launcher", async (route) => {
          await held;
          await route.abort();
        });
        await page.click("[role=dialog] button:text-is('Uninstall')");
        await page.waitForSelector("[role=dialog] button:text-is('Uninstalling…')");
        assert.equal(await page.locator("[data-testid=uninstall-error]").count(), 0);
        assert.equal(await page.isDisabled("[role=dialog] button:text-is('Cancel')"), true);
        assert.equal(await box.isDisabled(), true);
        await page.mouse.click(5, 5);
        assert.equal(await page.locator("[role=dialog]").count(), 1, "closed while uninstalling");
        release();
        await page.waitForSelector("[data-testid=uninstall-error]", { timeout: 10000 });
        assert.equal(await page.isEnabled("[role=dialog] button:text-is('Uninstall')"), true);
      });
    },
  },
  {
    needs: ["uninstall_launcher"],
    name: "uninstall: without an uninstaller the back end refuses, the message shows and nothing is deleted",
    async run() {
      const prepare = (root) => {
        fs.mkdirSync(path.join(root, "versions/1.0.0"), { recursive: true });
        fs.writeFileSync(path.join(root, "versions/1.0.0/data.bin"), Buffer.alloc(16));
      };
      await withApp({ prepare }, async (app) => {
        const { page, bridge } = app;
        await app.open("/settings");
        await page.click("main button:text-is('Uninstall Quillhaven Launcher')");
        await page.waitForSelector("[role=dialog]");
        await page.locator("[role=dialog] input[type=checkbox]").uncheck();
        await page.click("[role=dialog] button:text-is('Uninstall')");
        const err = await page.waitForSelector("[data-testid=uninstall-error]", { timeout: 10000 });
        assert.match(await err.textContent(), /^NSIS uninstaller not found at /);
        assert.deepEqual(app.callsOf("uninstall_launcher").at(-1).args, { removeData: false });
        assert.ok(fs.existsSync(path.join(bridge.dataRoot, "versions/1.0.0/data.bin")), "data was removed");
      });
    },
  },
];
