import assert from "node:assert/strict";
import { withApp } from "./lib/app.mjs";
import { waitFor } from "./lib/env.mjs";

const SCREENS = [
  ["library", "/", "Library"],
  ["servers", "/servers", "Dedicated Servers"],
  ["settings", "/settings", "Settings"],
  ["about", "/about", "About"],
];

export const tests = [960, 720].map((width) => {
  const viewport = width === 960 ? { width: 960, height: 640 } : { width: 720, height: 480 };
  return {
    name: `every screen at ${viewport.width}x${viewport.height} fits the width (screenshots saved)`,
    async run() {
      await withApp({ viewport }, async (app) => {
        const { page } = app;
        await app.open("/");
        for (const [name, route, title] of SCREENS) {
          await page.click(route === "/" ? "aside a[href='/']" : `aside a[href='${route}']`);
          await waitFor(async () => (await page.textContent("main h1").catch(() => null)) === title, {
            what: `the ${name} screen`,
          });
          if (name === "settings") await page.waitForSelector("#channel");
          if (name === "about") await waitFor(async () => (await page.innerText("[data-testid=about-version]")) === "V0.7.0");
          await page.evaluate(() => document.fonts.ready);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${name} overflows by ${overflow} px`);
          await app.screenshot(name);
        }
      });
    },
  };
});
