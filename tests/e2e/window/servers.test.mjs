import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { tempDir, waitFor } from "../lib/env.mjs";
import { analyseControl, withWindow } from "../lib/window.mjs";
import { freePorts, installVersion, readEvents, stopLauncherServers } from "../servers/fixture.mjs";

const SERVER_COMMANDS = [
  "list_server_profiles",
  "save_server_profile",
  "start_dedicated_server",
  "list_dedicated_servers",
  "query_dedicated_server",
  "stop_dedicated_server",
];
const DROP_DOWNS = ["profile-version", "profile-bind", "profile-query-bind"];

const rowOf = (id) => `[data-testid=server-row][data-server-id="${id}"]`;
const serverRows = (win) =>
  win.script(() => [...document.querySelectorAll("[data-testid=server-row]")].map((r) => r.getAttribute("data-server-id")));
const value = (win, testid) => win.script((t) => document.querySelector(`[data-testid=${t}]`)?.value ?? null, testid);
const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));

// Typed through the X server into the field, over whatever it held; in the low window the
// editor's body scrolls to the field first, as a user would.
async function typeInto(win, testid, text) {
  await win.script((t) => document.querySelector(`[data-testid=${t}]`).scrollIntoView({ block: "center" }), testid);
  await win.mouseOn(`[data-testid=${testid}]`);
  win.key("ctrl+a");
  win.type(text);
  await waitFor(async () => (await value(win, testid)) === text, { what: `${testid} to read "${text}"` });
}

export const tests = [
  {
    needs: SERVER_COMMANDS,
    name: "Servers: a profile made in the editor starts against the stand-in, shows its players, and Stop ends it",
    async run(size) {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      const world = {
        size,
        prepare: (root) => installVersion(root, "1.2.0"),
        env: { QH_SERVER_PLAYERS: "2", QH_SERVER_EVENTS: events },
      };
      try {
        await withWindow(world, async (win) => {
          try {
            await win.click("aside nav a[href='/servers']");
            await win.waitHeading("Dedicated Servers");
            await waitFor(async () => (await win.textOf("[data-testid=servers-counts]")) === "0 running · 0 profiles", {
              what: "the empty counts",
            });

            await win.click("[data-testid=new-profile]");
            await win.waitFor("[data-testid=profile-editor]");
            assert.equal(await win.text("[data-testid=editor-title]"), "New profile");
            await waitFor(async () => (await value(win, "profile-version")) === "1.2.0", { what: "the installed version chosen" });
            // Ports of their own: the automatic pool is shared by every launcher on this machine.
            const [gamePort, queryPort] = await freePorts(2);
            await typeInto(win, "profile-name", "Night");
            await typeInto(win, "profile-server-name", "Night run");
            await typeInto(win, "profile-game-port", String(gamePort));
            await typeInto(win, "profile-query-port", String(queryPort));
            await win.click("[data-testid=profile-bind] option[value='127.0.0.1']");
            await win.click("[data-testid=profile-query-bind] option[value='127.0.0.1']");
            await waitFor(async () => (await value(win, "profile-bind")) === "127.0.0.1", { what: "the game bind chosen" });
            // Player names public, so that the chips name them.
            await win.click("[data-testid=profile-public-names]");
            assert.equal(await (await win.$("[data-testid=profile-public-names]")).isSelected(), true);

            const measured = await win.checkControls("the profile editor");
            for (const t of DROP_DOWNS)
              assert.ok(measured.includes(`select[data-testid=${t}][select-one]`), `${t} was not measured: ${measured.join(", ")}`);
            // The page draws its drop-downs, so a light toolkit theme leaves them readable.
            await win.script(() => (document.documentElement.style.colorScheme = "light"));
            try {
              await win.checkControls("the profile editor in light controls");
              // Left to the toolkit, the same drop-down comes out light, and the check sees it.
              await win.script(() => document.querySelector("[data-testid=profile-bind]").classList.remove("appearance-none"));
              await assert.rejects(
                win.checkControls("the profile editor with a native drop-down"),
                /select\[data-testid=profile-bind\]\[select-one\]: light background/,
              );
            } finally {
              await win.script(() => {
                document.documentElement.style.colorScheme = "";
                document.querySelector("[data-testid=profile-bind]").classList.add("appearance-none");
              });
            }
            await win.screenshot("servers-editor");

            await win.click("[data-testid=editor-save]");
            await win.gone("[data-testid=profile-editor]");
            await waitFor(async () => (await win.textOf("[data-testid=servers-counts]")) === "0 running · 1 profile", {
              what: "the saved profile counted",
            });
            assert.equal(await win.textOf("[data-testid=profile-row-ports]"), `${gamePort}/${queryPort}`);
            const [saved] = win.world.readSettings().server_profiles;
            assert.equal(saved.name, "Night");
            assert.equal(saved.server_name, "Night run");
            assert.equal(saved.bind, "127.0.0.1");
            assert.equal(saved.query_bind, "127.0.0.1");
            assert.equal(saved.public_player_names, true);
            await win.screenshot("servers-profile");

            await win.click("[data-testid=profile-start]");
            const [id] = await waitFor(
              async () => {
                const rows = await serverRows(win);
                return rows.length === 1 ? rows : null;
              },
              { what: "the started server's row" },
            );
            assert.equal(await win.textOf(`${rowOf(id)} [data-testid=server-name]`), "Night run");
            assert.equal(await win.textOf(`${rowOf(id)} [data-testid=server-source]`), "launcher");
            await waitFor(async () => (await win.textOf(`${rowOf(id)} [data-testid=server-players]`)) === "2/8", {
              timeout: 10_000,
              what: "the server's status",
            });
            const phase = await win.textOf(`${rowOf(id)} [data-testid=server-phase]`);
            assert.ok(phase && phase !== "—", `no phase: ${phase}`);
            const chips = () => win.script(() => [...document.querySelectorAll("[data-testid=player-name]")].map((e) => e.textContent));
            await waitFor(async () => (await chips()).length === 2, { what: "the player chips" });
            assert.deepEqual(await chips(), ["Player 1", "Player 2"]);
            const pid = Number(
              await win.script((sel) => document.querySelector(sel)?.cells[5]?.textContent.trim(), rowOf(id)),
            );
            assert.ok(Number.isInteger(pid) && alive(pid), `the row's PID ${pid} runs no server`);
            // The players' caption, small capitals in a thin face, reads as well as the screen's
            // section headings drawn the same way.
            const readability = async (css) => {
              const png = await win.controlPixels(await win.waitFor(css));
              assert.ok(png, `${css} is covered`);
              return analyseControl(png).contrast;
            };
            const caption = await readability("[data-testid=player-caption]");
            const heading = await readability("[data-testid=running-section] h2");
            assert.ok(caption >= heading * 0.9, `the players' caption has contrast ${caption.toFixed(2)}, the heading ${heading.toFixed(2)}`);
            const overflow = await win.script(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `the screen overflows by ${overflow} px`);
            await win.screenshot("servers-running");

            await win.click(`${rowOf(id)} [data-testid=server-stop]`);
            await waitFor(async () => (await serverRows(win)).length === 0, { timeout: 10_000, what: "the row to leave" });
            assert.match(await win.textOf("[data-testid=running-section]"), /No servers running\./);
            assert.ok(readEvents(events).some((e) => e.event === "shutdown"), JSON.stringify(readEvents(events)));
            await waitFor(() => !alive(pid), { timeout: 10_000, what: `server ${pid} to end` });
            await win.screenshot("servers-stopped");
          } finally {
            await stopLauncherServers(win.world.dataRoot);
          }
        });
      } finally {
        fs.rmSync(path.dirname(events), { recursive: true, force: true });
      }
    },
  },
];
