import assert from "node:assert/strict";
import { withApp } from "./lib/app.mjs";
import { waitFor } from "./lib/env.mjs";

const heading = (app) => app.page.textContent("main h1");
const current = (app) =>
  app.page.$$eval("aside a[aria-current=page]", (links) => links.map((a) => a.getAttribute("href")));

export const tests = [
  {
    needs: ["get_config", "list_available"],
    name: "a first start with no release server in reach: the Library's offline box leads to Settings",
    async run() {
      // The default URL's host never resolves; a loopback port that refuses stands for it here.
      await withApp({ settings: { manifest_base_url: "https://127.0.0.1:9/tooling/releases/" } }, async (app) => {
        const { page } = app;
        await app.open("/");
        await page.waitForSelector("[data-testid=manifest-error]", { timeout: 15000 });
        const text = (await page.textContent("[data-testid=manifest-error]")).replace(/\s+/g, " ");
        assert.match(text, /^Offline and no cached manifest available: /);
        assert.match(text, /Go to Settings to check the manifest base URL\.$/);
        await page.click("[data-testid=manifest-error-settings] a");
        await waitFor(async () => (await heading(app)) === "Settings", { what: "the Settings screen" });
      });
    },
  },
  {
    needs: [],
    name: "sidebar and footer links switch screens without a reload, and history moves back",
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        const scripts = [];
        page.on("request", (r) => {
          if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
        });
        await app.open("/");
        await page.waitForSelector("main h1");
        assert.deepEqual(await current(app), ["/"]);
        assert.ok(!scripts.some((s) => /\/assets\/Settings-/.test(s)), "Settings loaded before it was asked for");

        await page.evaluate(() => ((window).__pageMark = true));
        await page.click("aside nav >> text=Servers");
        await waitFor(async () => (await heading(app)) === "Dedicated Servers", { what: "the Servers screen" });
        assert.equal(new URL(page.url()).pathname, "/servers");
        assert.deepEqual(await current(app), ["/servers"]);
        const libraryClass = await page.getAttribute("aside a[href='/']", "class");
        assert.ok(!libraryClass.includes("text-red-300"), "Library still marked current");

        // Resting on a link fetches its screen ahead of the click.
        await page.hover("aside a[title=Settings]");
        await waitFor(() => scripts.some((s) => /\/assets\/Settings-/.test(s)), { what: "the Settings preload" });
        await page.click("aside a[title=Settings]");
        await waitFor(async () => (await heading(app)) === "Settings", { what: "the Settings screen" });
        await page.click("aside a[title=About]");
        await waitFor(async () => (await heading(app)) === "About", { what: "the About screen" });
        assert.deepEqual(await current(app), ["/about"]);

        await page.goBack();
        await waitFor(async () => (await heading(app)) === "Settings", { what: "back to Settings" });
        await page.goBack();
        await waitFor(async () => (await heading(app)) === "Dedicated Servers", { what: "back to Servers" });
        assert.equal(await page.evaluate(() => (window).__pageMark), true, "a link caused a page load");
        assert.equal(app.callsOf("get_config").length, 1);
      });
    },
  },
  {
    needs: [],
    name: "a reload on a deep route shows that screen; an unknown path shows an empty main area",
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        await app.open("/settings");
        await page.waitForSelector("main h1");
        await page.reload();
        await waitFor(async () => (await heading(app).catch(() => null)) === "Settings", { what: "Settings after reload" });
        assert.deepEqual(await current(app), ["/settings"]);

        await page.goto(new URL("/about", app.bridge.origin).toString());
        await waitFor(async () => (await heading(app).catch(() => null)) === "About", { what: "About by address" });

        await page.goto(new URL("/nowhere", app.bridge.origin).toString());
        await page.waitForSelector("aside nav");
        await page.waitForTimeout(300);
        assert.equal((await page.innerText("main")).trim(), "");
        assert.deepEqual(await current(app), []);
      });
    },
  },
];
