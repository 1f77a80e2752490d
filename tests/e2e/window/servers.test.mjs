import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { axeFindings } from "../lib/axe.mjs";
import { UNREACHABLE_URL } from "../lib/bridge.mjs";
import { sleep, tempDir, waitFor } from "../lib/env.mjs";
import { analyseControl, coveredButtons, withWindow } from "../lib/window.mjs";
import { announcedId, announcedPlayer, startStatusFleet, sweepServersScreen, writeAnnouncements } from "../servers/announced.mjs";
import { discoveryDirOf, freePorts, installVersion, loopbackProfile, readEvents, stopLauncherServers } from "../servers/fixture.mjs";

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

// The dialog box inside an overlay: its element, and whether it holds the form.
const dialogOf = (win, testid) =>
  win.script((t) => {
    const d = document.querySelector(`[data-testid=${t}] [role=dialog]`);
    return d && { tag: d.tagName, form: d.querySelector("form") !== null };
  }, testid);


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
            for (const t of ["profile-bind", "profile-query-bind"]) {
              await win.openChoice(`[data-testid=${t}]`);
              await win.pickChoice("127.0.0.1");
            }
            await waitFor(async () => (await value(win, "profile-bind")) === "127.0.0.1", { what: "the game bind chosen" });
            // Player names public, so that the chips name them.
            await win.click("[data-testid=profile-public-names]");
            assert.equal(await (await win.$("[data-testid=profile-public-names]")).isSelected(), true);

            assert.deepEqual(await dialogOf(win, "profile-editor"), { tag: "DIV", form: true });
            assert.deepEqual(await axeFindings(win), [], "axe in the profile editor");
            const measured = await win.checkControls("the profile editor");
            for (const t of DROP_DOWNS)
              assert.ok(measured.includes(`button[data-testid=${t}][button]`), `${t} was not measured: ${measured.join(", ")}`);
            // Each opened list is the page's, light on dark, also under a light toolkit theme.
            for (const scheme of ["", "light"]) {
              await win.script((c) => (document.documentElement.style.colorScheme = c), scheme);
              try {
                for (const t of DROP_DOWNS) {
                  await win.checkOpenList(`[data-testid=${t}]`, `the profile editor ${scheme || "dark"}`);
                  // The open list belongs to the editor's dialog, not to the bare document.
                  assert.equal(
                    await win.script(() => document.querySelector("[role=listbox]").closest("[role=dialog]")?.getAttribute("aria-labelledby")),
                    "editor-title",
                  );
                  if (scheme === "") assert.deepEqual(await axeFindings(win), [], `axe with the list of ${t} open`);
                  if (t === "profile-bind" && scheme === "") await win.screenshot("servers-editor-bind-open");
                  win.key("Escape");
                  await win.gone("[role=listbox]");
                  // Escape closed the list only, not the editor.
                  await win.waitFor("[data-testid=profile-editor]");
                }
              } finally {
                await win.script(() => (document.documentElement.style.colorScheme = ""));
              }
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

            // Broadcast by the mouse, sent with Enter from its field; the answer, docked below
            // the view, covers none of the row's buttons.
            await win.mouseOn(`${rowOf(id)} [data-testid=server-broadcast]`);
            await win.waitFor("[data-testid=broadcast-dialog]");
            assert.deepEqual(await dialogOf(win, "broadcast-dialog"), { tag: "DIV", form: true });
            assert.deepEqual(await axeFindings(win), [], "axe in the broadcast dialog");
            await waitFor(() => win.script(() => document.activeElement?.getAttribute("data-testid") === "broadcast-text"), {
              what: "the focus in the message field",
            });
            win.type("Doors close soon");
            await waitFor(async () => (await value(win, "broadcast-text")) === "Doors close soon", { what: "the typed message" });
            win.key("Return");
            await win.gone("[data-testid=broadcast-dialog]");
            await waitFor(async () => (await win.textOf("[data-testid=success-banner]")) === "Broadcast sent", { what: "the answer" });
            assert.ok(readEvents(events).some((e) => e.event === "broadcast" && e.message === "Doors close soon"), JSON.stringify(readEvents(events)));
            assert.deepEqual(await coveredButtons(win), []);
            // By the keys: Enter on the focused Broadcast opens it, Escape closes it and gives
            // the focus back.
            await win.script((sel) => document.querySelector(sel).focus(), `${rowOf(id)} [data-testid=server-broadcast]`);
            win.key("Return");
            await win.waitFor("[data-testid=broadcast-dialog]");
            win.key("Escape");
            await win.gone("[data-testid=broadcast-dialog]");
            await waitFor(
              () => win.script((sel) => document.activeElement === document.querySelector(sel), `${rowOf(id)} [data-testid=server-broadcast]`),
              { what: "the focus back on Broadcast" },
            );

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
  {
    needs: SERVER_COMMANDS,
    name: "Servers: a server started before a restart is still the launcher's and Stop ends it; a port another program holds fails the start and spawns nothing",
    async run(size) {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      const [gamePort, queryPort] = await freePorts(2);
      const profile = loopbackProfile({ name: "Evening", server_name: "Evening", game_port: gamePort, query_port: queryPort });
      const options = {
        size,
        settings: { manifest_base_url: UNREACHABLE_URL, server_profiles: [profile] },
        prepare: (root) => installVersion(root, "1.2.0"),
        env: { QH_SERVER_EVENTS: events },
        keepWorld: true,
      };
      const started = () => readEvents(events).filter((e) => e.event === "started").length;
      const toServers = async (win) => {
        await win.click("aside nav a[href='/servers']");
        await win.waitHeading("Dedicated Servers");
        await win.waitFor("[data-testid=profile-start]");
      };
      let world = null;
      let pid = null;
      try {
        let id = null;
        await withWindow(options, async (win) => {
          world = win.world;
          await toServers(win);
          await win.click("[data-testid=profile-start]");
          [id] = await waitFor(
            async () => {
              const rows = await serverRows(win);
              return rows.length === 1 ? rows : null;
            },
            { what: "the started server's row" },
          );
          pid = Number(await win.script((sel) => document.querySelector(sel)?.cells[5]?.textContent.trim(), rowOf(id)));
          assert.ok(Number.isInteger(pid) && alive(pid), `the row's PID ${pid} runs no server`);
        });
        // The launcher has ended; its server runs on.
        assert.ok(alive(pid), "the server ended with the launcher");

        await withWindow({ ...options, world }, async (win) => {
          await toServers(win);
          await waitFor(async () => (await serverRows(win)).includes(id), { timeout: 10_000, what: "the server listed again" });
          assert.equal(await win.textOf(`${rowOf(id)} [data-testid=server-source]`), "launcher");
          for (const action of ["server-broadcast", "server-stop", "server-kill"])
            assert.ok(await win.exists(`${rowOf(id)} [data-testid=${action}]`), `no ${action} on the row`);
          await win.screenshot("servers-after-restart");
          await win.click(`${rowOf(id)} [data-testid=server-stop]`);
          await waitFor(async () => (await serverRows(win)).length === 0, { timeout: 10_000, what: "the row to leave" });
          await waitFor(() => !alive(pid), { timeout: 10_000, what: `server ${pid} to end` });
          assert.ok(readEvents(events).some((e) => e.event === "shutdown"), JSON.stringify(readEvents(events)));
          assert.equal(await win.exists("[data-testid=error-banner]"), false, await win.textOf("[data-testid=error-banner]"));

          // Another program takes the profile's game port: the start is refused before anything runs.
          const holder = net.createServer();
          await new Promise((resolve, reject) => holder.once("error", reject).listen(gamePort, "127.0.0.1", resolve));
          try {
            const before = started();
            await win.click("[data-testid=profile-start]");
            await waitFor(
              async () => (await win.textOf("[data-testid=error-banner]")) === `port ${gamePort} is in use by another program`,
              { what: "the refusal", timeout: 10_000 },
            );
            await win.screenshot("servers-port-taken");
            await sleep(2_500);  // one poll later: still no row
            assert.deepEqual(await serverRows(win), []);
            assert.equal(started(), before, "a server was spawned");
            const tokens = path.join(world.dataRoot, "runtime", "admin-tokens");
            assert.deepEqual(fs.existsSync(tokens) ? fs.readdirSync(tokens) : [], [], "something was recorded");
          } finally {
            await new Promise((resolve) => holder.close(resolve));
          }
        });
      } finally {
        if (world) {
          await stopLauncherServers(world.dataRoot);
          fs.rmSync(world.base, { recursive: true, force: true });
        }
        fs.rmSync(path.dirname(events), { recursive: true, force: true });
      }
    },
  },

  {
    needs: ["list_server_profiles", "list_dedicated_servers", "query_dedicated_server"],
    sizes: [{ width: 960, height: 640 }],
    timeoutMs: 300_000,
    name: "Servers: with 5,000 announced servers, half of them answering, every row and every answering server's players arrive",
    async run(size) {
      const COUNT = 5_000;
      const answering = Array.from({ length: COUNT / 2 }, (_, k) => 2 * k);
      const fleet = await startStatusFleet(answering);
      try {
        const options = {
          size,
          settings: { manifest_base_url: UNREACHABLE_URL },
          prepare: (root) => writeAnnouncements(discoveryDirOf(root), COUNT, fleet.ports),
        };
        await withWindow(options, async (win) => {
          await win.click("aside nav a[href='/servers']");
          await win.waitHeading("Dedicated Servers");
          await waitFor(async () => (await win.textOf("[data-testid=servers-counts]")) === `${COUNT} running · 0 profiles`, {
            timeout: 60_000,
            what: `${COUNT} servers counted`,
          });
          // Every answer has come once the last answering server shows its player.
          const last = answering.at(-1);
          await waitFor(
            async () =>
              (await win.script((id) => {
                // Blocks come in above it as answers arrive: back to the foot each time.
                const s = document.querySelector("[data-testid=screen-scroll]");
                s.scrollTop = s.scrollHeight;
                return document.querySelector(`[data-testid=player-block][data-server-id="${id}"] [data-testid=player-name]`)?.textContent ?? null;
              }, announcedId(last))) === announcedPlayer(last),
            { timeout: 60_000, what: `the player of server ${last}` },
          );
          await win.screenshot("servers-announced-end");
          // Only the part near the view is drawn, yet scrolling through reaches every row and block.
          await win.driver.manage().setTimeouts({ script: 90_000 });
          const swept = await win.driver.executeAsyncScript(`(${sweepServersScreen}).apply(null, arguments)`);
          assert.equal(swept.error, undefined, swept.error);
          assert.ok(swept.drawn < COUNT / 10, `${swept.drawn} rows drawn at once`);
          const expected = Object.fromEntries(
            Array.from({ length: COUNT }, (_, i) => [announcedId(i), i % 2 === 0 ? "1/8" : "—/8"]),
          );
          const wrong = Object.keys(expected).filter((id) => swept.rows[id] !== expected[id]);
          assert.deepEqual(wrong.slice(0, 5).map((id) => [id, swept.rows[id]]), [], `${wrong.length} rows missing or wrong`);
          assert.deepEqual(
            Object.keys(swept.chips).sort(),
            answering.map(announcedId).sort(),
            "player blocks are those of the answering servers",
          );
          for (const i of answering) assert.deepEqual(swept.chips[announcedId(i)], [announcedPlayer(i)]);
          // The list at its top again, in list order.
          await win.script(() => (document.querySelector("[data-testid=screen-scroll]").scrollTop = 0));
          await waitFor(async () => (await serverRows(win))[0] === announcedId(0), { what: "the first row drawn again" });
          const top = await serverRows(win);
          assert.deepEqual(top, Array.from({ length: top.length }, (_, i) => announcedId(i)));
        });
      } finally {
        await fleet.close();
      }
    },
  },
];
