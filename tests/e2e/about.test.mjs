import assert from "node:assert/strict";
import { withApp } from "./lib/app.mjs";
import { waitFor } from "./lib/env.mjs";

export const tests = [
  {
    name: "About shows name, icon, version in capitals and the description",
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        await app.open("/about");
        await page.waitForSelector("main h1 >> text=About");
        await waitFor(async () => (await page.innerText("[data-testid=about-version]")) === "V0.7.0", {
          what: "the version line",
        });
        const text = await page.innerText("main");
        assert.match(text, /Quillhaven Launcher/);
        assert.match(text, /Distributes builds of Quillhaven for game testing\./);

        const icon = page.locator("main img");
        assert.deepEqual(await icon.boundingBox().then((b) => [b.width, b.height]), [96, 96]);
        assert.equal(await icon.getAttribute("alt"), "");
        assert.equal(await icon.getAttribute("draggable"), "false");
        assert.ok(await icon.evaluate((img) => img.complete && img.naturalWidth > 0), "icon did not load");
        const side = page.locator("aside img");
        assert.deepEqual(await side.boundingBox().then((b) => [b.width, b.height]), [80, 80]);
      });
    },
  },
  {
    name: "theme: fonts load, page text is not selectable but fields are",
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        await app.open("/settings");
        await page.waitForSelector("#manifest-url");
        const faces = await page.evaluate(async () => {
          await document.fonts.ready;
          await Promise.all([
            document.fonts.load("400 16px Cinzel"),
            document.fonts.load("700 16px Cinzel"),
            document.fonts.load("400 16px 'EB Garamond'"),
            document.fonts.load("500 16px 'EB Garamond'"),
          ]);
          return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`);
        });
        for (const face of ['Cinzel 400', 'Cinzel 700', 'EB Garamond 400', 'EB Garamond 500']) {
          assert.ok(faces.some((f) => f.replace(/"/g, "") === face), `${face} not loaded (${faces})`);
        }
        const styles = await page.evaluate(() => ({
          body: getComputedStyle(document.body).userSelect,
          input: getComputedStyle(document.querySelector("#manifest-url")).userSelect,
          title: getComputedStyle(document.querySelector("main h1")).fontFamily,
          bg: getComputedStyle(document.body).backgroundColor,
        }));
        assert.equal(styles.body, "none");
        assert.equal(styles.input, "text");
        assert.match(styles.title, /^Cinzel/);
        assert.equal(styles.bg, "rgb(10, 10, 10)");
      });
    },
  },
];
