import assert from "node:assert/strict";
import { waitFor } from "../lib/env.mjs";
import { withWindow } from "../lib/window.mjs";

export const tests = [
  {
    name: "About names the launcher, its version in capitals and its purpose, with the icon",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.click("aside a[title=About]");
        await win.waitHeading("About");
        await waitFor(async () => (await win.text("[data-testid=about-version]")) === "V0.7.0", { what: "the version line" });
        assert.match(await win.text("main"), /Distributes builds of Quillhaven for game testing\./);
        const icon = await win.script(() => {
          const img = document.querySelector("main img");
          return img && img.complete ? [img.naturalWidth, img.getBoundingClientRect().width] : null;
        });
        assert.ok(icon && icon[0] > 0, "the icon did not load");
        assert.equal(icon[1], 96);
        await win.screenshot("about");
      });
    },
  },
];
