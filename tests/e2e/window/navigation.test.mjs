import assert from "node:assert/strict";
import { sleep, waitFor } from "../lib/env.mjs";
import { withWindow } from "../lib/window.mjs";

const markPage = (win) => win.script(() => ((window).__qhMark = true));
const stillSamePage = (win) => win.script(() => (window).__qhMark === true);

export const tests = [
  {
    name: "start-up shows the Library; links switch screens; Alt+arrows and the mouse's side buttons move through history",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.waitHeading("Library");
        assert.equal(await win.path(), "/");
        assert.equal(await win.text("[data-testid=sidebar-version]"), "v0.7.0");
        assert.equal(await win.text("aside a[aria-current=page]"), "Library");
        await win.screenshot("library-empty");
        await markPage(win);

        await win.click("aside nav a[href='/servers']");
        await win.waitHeading("Dedicated Servers");
        assert.equal(await win.text("aside a[aria-current=page]"), "Servers");
        await win.screenshot("servers");
        await win.click("aside a[title=Settings]");
        await win.waitHeading("Settings");
        await win.click("aside a[title=About]");
        await win.waitHeading("About");

        win.key("alt+Left");
        await win.waitHeading("Settings");
        win.key("alt+Left");
        await win.waitHeading("Dedicated Servers");
        win.key("alt+Right");
        await win.waitHeading("Settings");
        win.mouse(8);
        await win.waitHeading("Dedicated Servers");
        win.mouse(9);
        await win.waitHeading("Settings");
        assert.equal(await win.path(), "/settings");
        assert.equal(await stillSamePage(win), true, "history moved by loading the page again");
      });
    },
  },
  {
    name: "reload keys do nothing; the context menu offers no navigation, while a text field keeps its editing menu",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.click("aside a[title=Settings]");
        await win.waitHeading("Settings");
        await markPage(win);
        for (const keys of ["F5", "ctrl+r", "ctrl+shift+r", "shift+F5", "ctrl+F5"]) {
          win.key(keys);
          await sleep(400);
          assert.equal(await stillSamePage(win), true, `${keys} reloaded the page`);
        }
        assert.equal(await win.path(), "/settings");

        // A right click on the page's empty area shows nothing: its menu would hold only
        // Back, Forward, Stop and Reload.
        // In the sidebar's empty part: it never scrolls, so no overlay scrollbar fades in or out.
        const [bx, by] = [112, size.height - 120];
        win.pointAt(bx, by);
        await sleep(300);
        const before = win.shootScreen("before-menu");
        win.mouse(3, bx, by);
        await sleep(700);
        const after = win.shootScreen("after-menu");
        // Where a menu at the pointer would show: it opens beside it, to either side.
        const changed = win.differingPixels(before, after, { x: bx - 100, y: by - 200, width: 400, height: 320 });
        if (changed >= 200) {
          await win.screenshot("background-menu", { screen: true });
          assert.fail(`a context menu opened on the page's background (${changed} pixels changed)`);
        }
        assert.equal(await stillSamePage(win), true);

        const field = await win.$("#manifest-url");
        const rect = await field.getRect();
        win.mouse(3, rect.x + rect.width / 2, rect.y + rect.height / 2);
        // The menu is drawn a little after the click: look until it shows.
        const menuShown = () => win.differingPixels(after, win.shootScreen("field-menu")) > 2000;
        await waitFor(menuShown, { timeout: 10_000, what: "the text field's editing menu" }).catch(() => {});
        assert.ok(menuShown(), "the text field lost its editing menu");
        await win.screenshot("settings-field-menu", { screen: true });
        win.key("Escape");
      });
    },
  },
];
