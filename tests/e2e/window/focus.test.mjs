// Where Enter acts, the focus shows: every control that holds the focus inside a dialog or a
// menu draws the red ring, whether the dialog was opened with the mouse or from the keyboard.
// The ring is counted on the window's pixels, after every key that moves the focus.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { waitFor } from "../lib/env.mjs";
import { focusedControl, keyMovesFocus } from "../lib/focus.mjs";
import { withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";
import { installVersion, loopbackProfile, stopLauncherServers } from "../servers/fixture.mjs";

// The ring of a control: a 2 px outline of #dc2626; a text field's is its #b91c1c border.
const RING = [220, 38, 38];
const FIELD_RING = [185, 28, 28];
const NEAR = 24;

// Pixels of the ring's red in a band round the control: from 3 px inside its box (a menu item
// draws its ring within) to 5 px outside; a field's border from 2 px inside to 2 px outside;
// only outside a check box, whose own tick is drawn in the same red.
async function ringPixels(win, control) {
  await win.driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  const shot = path.join(win.world.base, "ring.png");
  execFileSync("import", ["-display", win.display, "-window", win.windowId, shot]);
  const { width, height } = win.size;
  const data = execFileSync("convert", [shot, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
  const [inner, outer] = control.input ? [2, 2] : control.box ? [-1, 5] : [3, 5];
  const colour = control.input ? FIELD_RING : RING;
  const r = control.rect;
  const x0 = Math.max(0, Math.floor(r.left - outer));
  const x1 = Math.min(width, Math.ceil(r.right + outer));
  const y0 = Math.max(0, Math.floor(r.top - outer));
  const y1 = Math.min(height, Math.ceil(r.bottom + outer));
  let n = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      if (x >= r.left + inner && x < r.right - inner && y >= r.top + inner && y < r.bottom - inner) continue;
      const i = (y * width + x) * 3;
      if ([0, 1, 2].every((c) => Math.abs(data[i + c] - colour[c]) <= NEAR)) n++;
    }
  }
  return { count: n, needed: Math.round(r.right - r.left + (r.bottom - r.top)) };
}

// The focus after each key of `keys` (each of which moves it), with the ring counted on every
// control it reaches, the first one included. The pointer rests in a corner, so that no
// control under it shows its hover colours.
async function walkRings(win, box, keys) {
  win.pointAt(2, win.size.height - 2);
  const seen = [];
  const bare = [];
  const check = async (after) => {
    const f = await focusedControl(win, box);
    assert.ok(f?.inside, `after ${after} the focus is not inside ${box}: ${JSON.stringify(f)}`);
    // The window draws the ring a little after the focus moves: look until it shows.
    let ring;
    await waitFor(async () => (ring = await ringPixels(win, f)).count >= ring.needed, {
      timeout: 10_000,
      what: `the ring of ${f.id}`,
    }).catch(() => {});
    seen.push(f.id);
    if (ring.count < ring.needed) bare.push(`${f.id} after ${after}: ${ring.count} red pixels, ${ring.needed} needed`);
    return f;
  };
  let before = await check("opening");
  for (const k of keys) {
    before = await keyMovesFocus(win, k, before, { inside: box });
    await check(k);
  }
  return { seen, bare };
}

// Opened from the keyboard: the opener gets the focus by a Tab back and forth, then Enter.
async function keyboardOpen(win, opener) {
  await win.script((sel) => {
    const el = document.querySelector(sel);
    el.scrollIntoView({ block: "center" });
    el.focus();
  }, opener);
  win.key("shift+Tab");
  win.key("Tab");
  await waitFor(async () => win.script((sel) => document.activeElement === document.querySelector(sel), opener), {
    what: `the focus back on ${opener}`,
  });
  win.key("Return");
}

// Opened with a click on the opener, as most users do.
async function mouseOpen(win, opener) {
  await win.script((sel) => document.querySelector(sel).scrollIntoView({ block: "center" }), opener);
  await win.mouseOn(opener);
}

// Each way of opening, each walk: the ring on every control reached.
async function eachWay(win, { what, open, box, keys, close }) {
  const problems = [];
  for (const [way, opener] of [
    ["mouse", mouseOpen],
    ["keyboard", keyboardOpen],
  ]) {
    await open(opener);
    await win.waitFor(box);
    // The box takes the focus when it opens.
    await waitFor(async () => (await focusedControl(win, box))?.inside === true, { what: `the focus inside ${box}` });
    const { seen, bare } = await walkRings(win, box, keys);
    assert.ok(new Set(seen).size >= 2, `${what} (${way}): the walk reached ${seen.join(", ")}`);
    problems.push(...bare.map((b) => `${what}, opened with the ${way}: ${b}`));
    await close();
  }
  return problems;
}

export const tests = [
  {
    needs: ["get_config", "list_available", "list_installed", "get_data_size"],
    name: "Library: the row menu and the delete dialog ring every focused control, opened with the mouse or the keyboard",
    async run(size) {
      const release = writeRelease([{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }]);
      const server = await serveRelease(release.root);
      try {
        const world = {
          size,
          settings: { manifest_base_url: server.baseUrl, channel: "qa" },
          caFile: server.caFile,
          prepare: (root) => installVersion(root, "1.0.0"),
        };
        await withWindow(world, async (win) => {
          const menuButton = `${row("1.0.0")} [data-testid=row-menu-button]`;
          const menu = `${row("1.0.0")} [role=menu]`;
          const deleteItem = `${menu} [role=menuitem]:last-of-type`;
          await win.waitFor(`${row("1.0.0")} [data-testid=row-play]`);
          const problems = [];

          problems.push(
            ...(await eachWay(win, {
              what: "the row menu",
              open: (opener) => opener(win, menuButton),
              box: menu,
              keys: ["Down", "Down", "Up", "End", "Home"],
              close: async () => {
                win.key("Escape");
                await win.gone(menu);
              },
            })),
          );

          problems.push(
            ...(await eachWay(win, {
              what: "the delete dialog",
              open: async (opener) => {
                await opener(win, menuButton);
                await win.waitFor(deleteItem);
                if (opener === mouseOpen) await win.mouseOn(deleteItem);
                else {
                  win.key("End");
                  win.key("Return");
                }
              },
              box: "[data-testid=confirm-dialog]",
              keys: ["Tab", "Tab", "shift+Tab", "shift+Tab"],
              close: async () => {
                win.key("Escape");
                await win.gone("[data-testid=confirm-dialog]");
              },
            })),
          );
          await win.screenshot("focus-library");
          assert.deepEqual(problems, [], "focused controls without the ring");
          assert.equal(win.pageCalls("delete_version"), 0);
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "get_paths", "get_data_size"],
    name: "Settings: the uninstall dialog rings every focused control, opened with the mouse or the keyboard",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.open("/settings");
        await win.waitHeading("Settings");
        const dialog = "[data-testid=uninstall-overlay] [role=dialog]";
        const problems = await eachWay(win, {
          what: "the uninstall dialog",
          open: (opener) => opener(win, "[data-testid=uninstall-open]"),
          box: dialog,
          keys: ["Tab", "Tab", "Tab", "shift+Tab", "shift+Tab"],
          close: async () => {
            win.key("Escape");
            await win.gone("[data-testid=uninstall-overlay]");
          },
        });
        await win.screenshot("focus-uninstall");
        assert.deepEqual(problems, [], "focused controls without the ring");
        assert.equal(win.pageCalls("uninstall_launcher"), 0);
      });
    },
  },
  {
    needs: ["get_config", "list_server_profiles", "start_dedicated_server", "list_dedicated_servers", "broadcast_message"],
    name: "Servers: the profile editor and the broadcast dialog ring every focused control, opened with the mouse or the keyboard",
    async run(size) {
      const profile = loopbackProfile();
      const world = {
        size,
        settings: { manifest_base_url: "https://127.0.0.1:9/", server_profiles: [profile] },
        prepare: (root) => installVersion(root, "1.2.0"),
      };
      await withWindow(world, async (win) => {
        try {
          await win.open("/servers");
          await win.waitHeading("Dedicated Servers");
          const editor = "[data-testid=profile-editor] [role=dialog]";
          const problems = [];
          problems.push(
            ...(await eachWay(win, {
              what: "the new-profile editor",
              open: (opener) => opener(win, "[data-testid=new-profile]"),
              box: editor,
              // Round the header, the fields and the footer, and back.
              keys: [...Array(15).fill("Tab"), "shift+Tab", "shift+Tab", "shift+Tab"],
              close: async () => {
                win.key("Escape");
                await win.gone("[data-testid=profile-editor]");
              },
            })),
          );

          await win.click("[data-testid=profile-start]");
          await win.waitFor("[data-testid=server-broadcast]", { timeout: 15_000 });
          const dialog = "[data-testid=broadcast-dialog] [role=dialog]";
          problems.push(
            ...(await eachWay(win, {
              what: "the broadcast dialog",
              open: (opener) => opener(win, "[data-testid=server-broadcast]"),
              box: dialog,
              keys: ["Tab", "Tab", "shift+Tab", "shift+Tab"],
              close: async () => {
                win.key("Escape");
                await win.gone("[data-testid=broadcast-dialog]");
              },
            })),
          );
          await win.screenshot("focus-servers");
          assert.deepEqual(problems, [], "focused controls without the ring");
          assert.equal(win.pageCalls("broadcast_message"), 0);
        } finally {
          await stopLauncherServers(win.world.dataRoot);
        }
      });
    },
  },
];
