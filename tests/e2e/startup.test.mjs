import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { withApp } from "./lib/app.mjs";
import { waitFor } from "./lib/env.mjs";

// Time from the settings request to the first update check, by the page's clock.
async function checkGap(app) {
  const posted = await app.postedInPage();
  const at = (cmd) => posted.find((p) => p.cmd === cmd)?.t;
  return at("check_launcher_update") - at("get_config");
}

const order = (app, cmd) => app.calls.findIndex((c) => c.cmd === cmd);

export const tests = [
  {
    needs: ["plugin:app|version", "get_config"],
    name: "asks for the version, then the settings, then checks for an update 500 ms later",
    async run() {
      await withApp({}, async (app) => {
        await app.open("/");
        await waitFor(() => app.callsOf("check_launcher_update").length > 0, { what: "the update check" });
        assert.ok(order(app, "plugin:app|version") >= 0, "no version query");
        assert.ok(order(app, "get_config") > order(app, "plugin:app|version"), "get_config before the version query");
        assert.ok(order(app, "check_launcher_update") > order(app, "get_config"));
        const gap = await checkGap(app);
        // Never sooner; how much later is the machine's (a loaded one fires timers late).
        assert.ok(gap >= 500, `update check ${gap} ms after get_config`);
        assert.equal(app.callsOf("get_config").length, 1);

        await waitFor(async () => (await app.page.textContent("[data-testid=sidebar-version]")) === "v0.7.0", {
          what: "the sidebar version",
        });
        assert.equal(await app.page.title(), "Quillhaven Launcher");
        assert.equal(await app.page.textContent("main h1"), "Library");
        // The release server is unreachable here and nothing is cached: the check answers
        // that there is no update, so no banner and nothing logged.
        await app.page.waitForTimeout(1500);
        assert.equal(await app.page.locator("[data-testid=update-banner]").count(), 0);
        assert.deepEqual(app.consoleErrors, []);
      });
    },
  },
  {
    needs: ["get_paths"],
    name: "a failed settings load is logged and the update check still follows",
    async run() {
      const prepare = (root) => {
        // A folder where the settings file belongs cannot be read.
        fs.mkdirSync(path.join(root, "config/settings.json"), { recursive: true });
      };
      await withApp({ settings: "none", prepare }, async (app) => {
        await app.open("/settings");
        await waitFor(() => app.callsOf("check_launcher_update").length > 0, { what: "the update check" });
        const gap = await checkGap(app);
        // Never sooner; how much later is the machine's (a loaded one fires timers late).
        assert.ok(gap >= 500, `update check ${gap} ms after get_config`);
        await waitFor(() => app.consoleErrors.some((e) => e.startsWith("ensureConfigLoaded:")), {
          what: "the logged settings failure",
        });
        // Without settings the screen shows neither the channel nor the Steam switch.
        await app.page.waitForSelector("[data-testid=versions-dir]");
        assert.equal(await app.page.locator("#channel").count(), 0);
        assert.equal(await app.page.getByText("Use Steam").count(), 0);
        assert.equal(await app.page.inputValue("#manifest-url"), "");
        assert.equal(app.callsOf("get_config").length, 1);
      });
    },
  },
];
