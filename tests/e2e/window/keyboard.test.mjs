// The page driven by the keyboard alone, through the X server: modal dialogs keep the focus,
// Enter acts on the focused control only, Escape cancels, the focus goes back to the opener,
// and the row menu moves by arrows.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep, tempDir, waitFor } from "../lib/env.mjs";
import { focusOn, focusedControl, keyMovesFocus } from "../lib/focus.mjs";
import { withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";
import { freePorts, installVersion, readEvents, stopLauncherServers } from "../servers/fixture.mjs";

// What has the focus: its test id, its text otherwise, and whether it sits inside `inside`.
const focused = async (win, inside) => (await focusedControl(win, inside)) ?? { id: "body", inside: false };

async function waitFocus(win, id, inside) {
  return waitFor(
    async () => {
      const f = await focused(win, inside);
      return f.id === id ? f : null;
    },
    { timeout: 30_000, what: `focus on ${id} (now ${JSON.stringify(await focused(win, inside))})` },
  );
}

// X key events reach the page a little after xdotool returns: wait for the field to hold
// the whole text before the focus moves on.
async function typed(win, testid, text) {
  win.type(text);
  await waitFor(async () => (await win.script((t) => document.querySelector(`[data-testid=${t}]`).value, testid)) === text, {
    what: `${testid} to read "${text}"`,
  });
}

// Every key of `keys` in turn, each of which moves the focus; after each one the focus must
// still be inside `box`. Returns the focus after each key.
async function keysInside(win, box, keys) {
  const seen = [];
  let before = await focusedControl(win, box);
  for (const k of keys) {
    const f = await keyMovesFocus(win, k, before, { inside: box, what: ` (so far ${seen.join(", ")})` });
    before = f;
    assert.ok(f.inside, `after ${k} the focus left ${box} for ${f.id} (so far ${seen.join(", ")})`);
    seen.push(f.id);
  }
  return seen;
}

// The keys the page sees, as WebKitGTK reports them.
function recordKeys() {
  window.__qhKeys = [];
  document.addEventListener("keydown", (e) => window.__qhKeys.push({ key: e.key, code: e.code, shift: e.shiftKey }), true);
}

export const tests = [
  {
    needs: ["get_config", "list_available", "list_installed", "get_data_size", "delete_version"],
    name: "Library: the row menu moves by arrows; the delete dialog keeps the focus and Enter presses only the focused button",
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
          await win.waitFor(`${row("1.0.0")} [data-testid=row-play]`);
          await win.script(recordKeys);
          const scroller = () => win.script(() => document.querySelector("[data-testid=screen-scroll]").scrollTop);

          // Enter on the button opens the menu with the focus on its first item; arrows move
          // round the items and leave the page where it is.
          await focusOn(win, menuButton);
          win.key("Return");
          await win.waitFor(`${row("1.0.0")} [role=menu]`);
          await waitFocus(win, "Open folder");
          const top = await scroller();
          assert.deepEqual(await keysInside(win, "[role=menu]", ["Down", "Down", "Up", "Up", "Up", "Home", "End"]), [
            "Verify files",
            "Repair files",
            "Verify files",
            "Open folder",
            "Delete version",
            "Open folder",
            "Delete version",
          ]);
          assert.equal(await scroller(), top, "the arrows scrolled the page");
          await win.screenshot("keyboard-row-menu");
          win.key("Escape");
          await win.gone(`${row("1.0.0")} [role=menu]`);
          await waitFocus(win, "row-menu-button");

          // "Delete version" from the keyboard: the dialog opens on its safe button.
          win.key("Return");
          await waitFocus(win, "Open folder");
          win.key("End");
          win.key("Return");
          await win.waitFor("[data-testid=confirm-dialog]");
          await waitFocus(win, "confirm-cancel", "[data-testid=confirm-dialog]");
          const cycle = await keysInside(win, "[data-testid=confirm-dialog]", ["Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab"]);
          assert.deepEqual(cycle, ["confirm-ok", "confirm-cancel", "confirm-ok", "confirm-cancel", "confirm-ok"]);
          // Shift+Tab reached the page as this WebKitGTK sends it, and the trap still held.
          const shiftTabs = (await win.script(() => window.__qhKeys)).filter((k) => k.shift && k.code === "Tab");
          assert.ok(shiftTabs.length >= 3, JSON.stringify(shiftTabs));
          await win.screenshot("keyboard-delete-dialog");

          // Focus pushed behind the backdrop (where the fault let Enter delete) comes back in,
          // and Enter on the safe button cancels.
          await focusOn(win, `${row("1.0.0")} [data-testid=row-play]`);
          await waitFocus(win, "confirm-cancel", "[data-testid=confirm-dialog]");
          win.key("Return");
          await win.gone("[data-testid=confirm-dialog]");
          await waitFocus(win, "row-menu-button");
          await sleep(300);
          assert.equal(win.pageCalls("delete_version"), 0, "Enter on Cancel deleted the version");

          // Escape cancels as well and gives the focus back to the opener.
          win.key("Return");
          await waitFocus(win, "Open folder");
          win.key("End");
          win.key("Return");
          await waitFocus(win, "confirm-cancel", "[data-testid=confirm-dialog]");
          win.key("Escape");
          await win.gone("[data-testid=confirm-dialog]");
          await waitFocus(win, "row-menu-button");
          assert.equal(win.pageCalls("delete_version"), 0);

          // Tab to Delete and Enter: that one deletes.
          win.key("Return");
          await waitFocus(win, "Open folder");
          win.key("End");
          win.key("Return");
          await waitFocus(win, "confirm-cancel", "[data-testid=confirm-dialog]");
          win.key("Tab");
          await waitFocus(win, "confirm-ok", "[data-testid=confirm-dialog]");
          win.key("Return");
          await win.gone("[data-testid=confirm-dialog]");
          await waitFor(() => win.pageCalls("delete_version") === 1, { what: "delete_version" });
          await waitFor(async () => (await win.textOf(`${row("1.0.0")} [data-testid=row-download]`)) === "Download", {
            timeout: 10_000,
            what: "the deleted version to offer Download",
          });
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "list_server_profiles", "save_server_profile", "start_dedicated_server", "list_dedicated_servers", "broadcast_message"],
    name: "Servers: the profile editor and the broadcast dialog trap Tab, save or send on Enter, and Escape cancels",
    async run(size) {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      const world = { size, prepare: (root) => installVersion(root, "1.2.0"), env: { QH_SERVER_EVENTS: events } };
      try {
        await withWindow(world, async (win) => {
          try {
            await win.open("/servers");
            await win.waitHeading("Dedicated Servers");
            const editor = "[data-testid=profile-editor] [role=dialog]";

            await focusOn(win, "[data-testid=new-profile]");
            win.key("Return");
            await win.waitFor(editor);
            await waitFocus(win, "profile-name", editor);
            const controls = await win.script(
              (sel) => [...document.querySelector(sel).querySelectorAll("input, select, button")].length,
              editor,
            );
            // Round the whole form and once more: the focus comes back to the first field.
            const forward = await keysInside(win, editor, Array(controls).fill("Tab"));
            assert.equal(forward.at(-1), "profile-name", forward.join(", "));
            // Back from the first field: the header's close button, then round to Save.
            const back = await keysInside(win, editor, ["shift+Tab", "shift+Tab", "shift+Tab"]);
            assert.deepEqual(back, ["Close", "editor-save", "Cancel"]);
            await win.screenshot("keyboard-profile-editor");
            win.key("Escape");
            await win.gone("[data-testid=profile-editor]");
            await waitFocus(win, "new-profile");
            assert.equal(win.pageCalls("save_server_profile"), 0, "Escape saved the profile");

            // Enter in a field is the form's own Save.
            const [gamePort, queryPort] = await freePorts(2);
            win.key("Return");
            await waitFocus(win, "profile-name", editor);
            await typed(win, "profile-name", "Night");
            let lastError = null;
            // A bad port answers with the editor's own message, not the browser's, and saves nothing.
            await focusOn(win, "[data-testid=profile-game-port]");
            await typed(win, "profile-game-port", "80");
            win.key("Return");
            await win.screenshot("keyboard-editor-bad-port");
            await waitFor(
              async () => {
                lastError = await win.textOf("[data-testid=field-error]");
                return lastError === "Use a port from 1024 to 65535, or leave blank for auto.";
              },
              { what: "the port message", timeout: 30_000 },
            ).catch((err) => {
              throw new Error(`${err.message}: ${lastError}`);
            });
            assert.ok(await win.exists("[data-testid=profile-editor]"), "the editor closed on a bad port");
            assert.equal(win.pageCalls("save_server_profile"), 0);
            win.key("BackSpace", "BackSpace");
            await waitFor(async () => (await win.script(() => document.querySelector("[data-testid=profile-game-port]").value)) === "", {
              what: "the bad port erased",
            });
            await typed(win, "profile-game-port", String(gamePort));
            await focusOn(win, "[data-testid=profile-query-port]");
            await typed(win, "profile-query-port", String(queryPort));
            win.key("Return");
            await win.gone("[data-testid=profile-editor]").catch(async (err) => {
              const why = await win.script(() =>
                [...document.querySelectorAll("[data-testid=field-error], [data-testid=error-banner], input")].map(
                  (e) => `${e.getAttribute("data-testid")}=${e.value ?? e.textContent}`,
                ),
              );
              throw new Error(`${err.message}: ${why.join("; ")}`);
            });
            await waitFor(async () => (await win.textOf("[data-testid=profile-row-name]")) === "Night", { what: "the saved profile" });
            await waitFocus(win, "new-profile");

            // The broadcast dialog, opened from a started server's row.
            await focusOn(win, "[data-testid=profile-start]");
            win.key("Return");
            await win.waitFor("[data-testid=server-broadcast]", { timeout: 15_000 });
            const dialog = "[data-testid=broadcast-dialog] [role=dialog]";
            await focusOn(win, "[data-testid=server-broadcast]");
            win.key("Return");
            await win.waitFor(dialog);
            await waitFocus(win, "broadcast-text", dialog);
            // Send stays disabled while the text is empty, so the round is the field and Cancel.
            assert.deepEqual(await keysInside(win, dialog, ["Tab", "Tab", "shift+Tab"]), ["Cancel", "broadcast-text", "Cancel"]);
            win.key("Escape");
            await win.gone("[data-testid=broadcast-dialog]");
            await waitFocus(win, "server-broadcast");

            win.key("Return");
            await waitFocus(win, "broadcast-text", dialog);
            await typed(win, "broadcast-text", "hello all");
            win.key("Return");
            await win.gone("[data-testid=broadcast-dialog]");
            await waitFor(async () => (await win.textOf("[data-testid=success-banner]")) === "Broadcast sent", {
              what: "the broadcast confirmed",
            });
            await waitFor(() => readEvents(events).some((e) => e.event === "broadcast" && e.message === "hello all"), {
              what: "the server to get the broadcast",
            });
            await waitFocus(win, "server-broadcast");
          } finally {
            await stopLauncherServers(win.world.dataRoot);
          }
        });
      } finally {
        fs.rmSync(path.dirname(events), { recursive: true, force: true });
      }
    },
  },
  {
    needs: ["get_config", "get_paths", "get_data_size"],
    name: "Settings: the uninstall dialog opens on Cancel, keeps the focus, and Escape closes it back to its button",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.open("/settings");
        await win.waitHeading("Settings");
        const opener = "[data-testid=uninstall-open]";
        const dialog = "[data-testid=uninstall-overlay] [role=dialog]";
        await focusOn(win, opener);
        win.key("Return");
        await win.waitFor(dialog);
        await waitFocus(win, "Cancel", dialog);
        assert.deepEqual(await keysInside(win, dialog, ["Tab", "Tab", "Tab", "shift+Tab", "shift+Tab"]), [
          "Uninstall",
          "uninstall-remove-data",
          "Cancel",
          "uninstall-remove-data",
          "Uninstall",
        ]);
        await win.screenshot("keyboard-uninstall-dialog");
        win.key("Escape");
        await win.gone("[data-testid=uninstall-overlay]");
        await waitFocus(win, "uninstall-open");
        assert.equal(win.pageCalls("uninstall_launcher"), 0);
      });
    },
  },
];
