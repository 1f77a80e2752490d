// The Dedicated Servers screen against the real back end and the stand-in dedicated server.
import assert from "node:assert/strict";
import path from "node:path";
import { withApp } from "../lib/app.mjs";
import { choiceValue, sleep, tempDir, waitFor } from "../lib/env.mjs";
import {
  discoveryDirOf,
  freePorts,
  installVersion,
  readEvents,
  serverStatusBody,
  startExternalServer,
  withServersApp,
} from "./fixture.mjs";

const MARKUP = `<img src=x onerror="window.__qhInjected=1"><b>bold</b>`;
const SERVER_COMMANDS = [
  "list_server_profiles",
  "save_server_profile",
  "delete_server_profile",
  "start_dedicated_server",
  "list_dedicated_servers",
  "query_dedicated_server",
  "stop_dedicated_server",
  "kick_player",
  "broadcast_message",
];

const text = async (page, selector) => ((await page.textContent(selector)) ?? "").trim();
const banner = async (page, kind) => {
  const el = await page.$(`[data-testid=${kind}-banner]`);
  return el ? (await el.textContent()).trim() : null;
};
const waitBanner = (page, kind, expected) =>
  waitFor(async () => (await banner(page, kind)) === expected, { timeout: 10_000, what: `${kind} banner "${expected}"` });
const rowOf = (id) => `[data-testid=server-row][data-server-id="${id}"]`;
const serverRows = (page) => page.$$eval("[data-testid=server-row]", (rows) => rows.map((r) => r.getAttribute("data-server-id")));
const cellOf = (page, id, cell) => text(page, `${rowOf(id)} [data-testid=server-${cell}]`);
// Whatever came from a server must not have become elements, and no injected script ran.
async function assertNoInjectedMarkup(page) {
  assert.equal(await page.$$eval("main :is(img, b), [role=dialog] :is(img, b)", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__qhInjected), undefined);
}

async function openServers(app) {
  await app.open("/servers");
  await waitFor(async () => (await text(app.page, "main h1")) === "Dedicated Servers", { what: "the Servers screen" });
}

// One launcher-started stand-in with two players that show their names.
function launcherWorld(events) {
  return {
    prepare: (root) => installVersion(root, "1.2.0"),
    env: { QH_SERVER_PLAYERS: "2", QH_SERVER_EVENTS: events },
  };
}

// Ports of their own: the launcher's automatic pool is the same for every launcher on this
// machine. Player names are made public, so that the chips show them.
async function fillProfile(page, serverName) {
  const [gamePort, queryPort] = await freePorts(2);
  await page.fill("[data-testid=profile-server-name]", serverName);
  await page.fill("[data-testid=profile-game-port]", String(gamePort));
  await page.fill("[data-testid=profile-query-port]", String(queryPort));
  await page.check("[data-testid=profile-public-names]");
  return { gamePort, queryPort };
}

async function createProfile(page, { name, serverName }) {
  await page.click("[data-testid=new-profile]");
  await page.waitForSelector("[data-testid=profile-editor]");
  await page.fill("[data-testid=profile-name]", name);
  await fillProfile(page, serverName);
  await page.click("[data-testid=editor-save]");
  await page.waitForSelector("[data-testid=profile-editor]", { state: "detached" });
}

export const tests = [
  {
    name: "a profile is created, started, watched, broadcast to, kicked from and stopped",
    requires: SERVER_COMMANDS,
    async run() {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      await withServersApp(launcherWorld(events), async (app) => {
        const { page } = app;
        await openServers(app);
        assert.equal(await text(page, "[data-testid=servers-counts]"), "0 running · 0 profiles");
        assert.match(await text(page, "[data-testid=running-section]"), /No servers running\./);
        assert.match(await text(page, "[data-testid=profiles-section]"), /No profiles yet\. Click "New profile" to create one\./);

        // The editor stays quiet until the first Save, then follows the input.
        await page.click("[data-testid=new-profile]");
        assert.equal(await text(page, "[data-testid=editor-title]"), "New profile");
        assert.equal(await choiceValue(page, "[data-testid=profile-version]"), "1.2.0");
        assert.equal(await page.$("[data-testid=field-error]"), null);
        await page.click("[data-testid=editor-save]");
        assert.deepEqual(await page.$$eval("[data-testid=field-error]", (els) => els.map((e) => e.textContent)), [
          "Profile name is required.",
        ]);
        assert.equal(await text(page, "[data-testid=editor-summary]"), "Fix the highlighted field above.");
        await page.fill("[data-testid=profile-name]", "  Night  ");
        assert.equal(await page.$("[data-testid=field-error]"), null);
        // The free-text fields take no more than a save can hold, and count what they hold.
        const description = await page.inputValue("[data-testid=profile-description]");
        await page.fill("[data-testid=profile-description]", "d".repeat(600));
        assert.equal((await page.inputValue("[data-testid=profile-description]")).length, 512);
        assert.equal(await text(page, "[data-testid=profile-description-count]"), "512 / 512");
        await page.fill("[data-testid=profile-description]", description);
        assert.equal(await text(page, "[data-testid=profile-name-count]"), "9 / 64");
        assert.equal(await page.$("[data-testid=editor-summary]"), null);
        const { gamePort, queryPort } = await fillProfile(page, MARKUP);
        await page.click("[data-testid=editor-save]");
        await page.waitForSelector("[data-testid=profile-editor]", { state: "detached" });
        await waitBanner(page, "success", 'Saved profile "Night"');
        await waitFor(async () => (await text(page, "[data-testid=servers-counts]")) === "0 running · 1 profile");
        assert.equal(await text(page, "[data-testid=profile-row-ports]"), `${gamePort}/${queryPort}`);
        const saved = app.bridge.readSettings().server_profiles;
        assert.equal(saved.length, 1);
        assert.equal(saved[0].name, "Night");
        assert.equal(saved[0].server_name, MARKUP);

        await page.click("[data-testid=profile-start]");
        await waitBanner(page, "success", `Started "Night" on :${gamePort} (query :${queryPort})`);
        const [id] = await waitFor(async () => {
          const rows = await serverRows(page);
          return rows.length === 1 ? rows : null;
        }, { what: "the started server's row" });
        assert.equal(await cellOf(page, id, "source"), "launcher");
        assert.equal(await cellOf(page, id, "name"), MARKUP);
        await waitFor(async () => (await cellOf(page, id, "players")) === "2/8", { timeout: 10_000, what: "the status of the server" });
        assert.notEqual(await cellOf(page, id, "phase"), "");
        const chips = () => page.$$eval("[data-testid=player-name]", (els) => els.map((e) => e.textContent));
        assert.deepEqual(await chips(), ["Player 1", "Player 2"]);
        assert.equal(await text(page, "[data-testid=player-block] > div"), `${MARKUP} players`);
        await assertNoInjectedMarkup(page);

        // Broadcast: Send waits for a text that is more than blanks; the text goes as typed.
        await page.click(`${rowOf(id)} [data-testid=server-broadcast]`);
        assert.equal(await text(page, "[data-testid=broadcast-title]"), `Broadcast on ${MARKUP}`);
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "broadcast-text");
        await page.fill("[data-testid=broadcast-text]", "   ");
        assert.equal(await page.isDisabled("[data-testid=broadcast-send]"), true);
        await page.fill("[data-testid=broadcast-text]", "x".repeat(300));
        assert.equal((await page.inputValue("[data-testid=broadcast-text]")).length, 280);
        await page.fill("[data-testid=broadcast-text]", "  doors open  ");
        await page.click("[data-testid=broadcast-send]");
        await waitBanner(page, "success", "Broadcast sent");
        assert.equal(await page.$("[data-testid=broadcast-dialog]"), null);
        assert.ok(readEvents(events).some((e) => e.event === "broadcast" && e.message === "doors open"), JSON.stringify(readEvents(events)));

        await page.click("[data-testid=player-chip]:has-text('Player 1') [data-testid=player-kick]");
        await waitBanner(page, "success", "Kicked peer 1");
        await waitFor(async () => (await cellOf(page, id, "players")) === "1/8", { timeout: 10_000, what: "one player left" });
        assert.deepEqual(await chips(), ["Player 2"]);

        await page.click(`${rowOf(id)} [data-testid=server-stop]`);
        await waitBanner(page, "success", `Graceful shutdown ${MARKUP}`);
        await waitFor(async () => (await serverRows(page)).length === 0, { timeout: 10_000, what: "the row to leave" });
        assert.match(await text(page, "[data-testid=running-section]"), /No servers running\./);
        assert.ok(readEvents(events).some((e) => e.event === "shutdown" && e.grace_seconds === 2));
        await assertNoInjectedMarkup(page);
      });
    },
  },
  {
    name: "a server that ends right after its start: Started, then one message with its exit status",
    requires: SERVER_COMMANDS,
    async run() {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      const world = launcherWorld(events);
      world.env = { ...world.env, QH_SERVER_EXIT_CODE: "4" };
      await withServersApp(world, async (app) => {
        const { page } = app;
        await openServers(app);
        await createProfile(page, { name: "Evening", serverName: "Evening run" });
        // The save's own banner may come after the editor closes: wait for it, so that only what the
        // start shows is counted. The banner may be replaced within a frame: every text it shows is kept.
        const saved = 'Saved profile "Evening"';
        await waitBanner(page, "success", saved);
        await page.evaluate((saved) => {
          window.__successTexts = [];
          new MutationObserver(() => {
            const t = document.querySelector("[data-testid=success-banner]")?.textContent.trim();
            if (t && t !== saved && !window.__successTexts.includes(t)) window.__successTexts.push(t);
          }).observe(document.body, { subtree: true, childList: true, characterData: true });
        }, saved);
        await page.click("[data-testid=profile-start]");
        await page.waitForSelector("[data-testid=error-banner]", { timeout: 10_000 });
        const shown = await page.evaluate(() => window.__successTexts);
        assert.equal(shown.length, 1, JSON.stringify(shown));
        assert.match(shown[0], /^Started "Evening" on :\d+ \(query :\d+\)$/);
        assert.equal(await text(page, "[data-testid=error-banner]"), '"Evening" exited right after it started (exit code 4).');
        // Said once: later polls neither repeat it nor bring the row back.
        await sleep(4_500);
        assert.deepEqual(await serverRows(page), []);
        assert.equal(app.callsOf("dedicated_server_exit").length, 1);
      });
    },
  },
  {
    name: "an external server shows its badge and no admin buttons, its Kill is refused, and one that stops answering keeps its row",
    requires: SERVER_COMMANDS,
    async run() {
      let external;
      await withApp({}, async (app) => {
        const { page } = app;
        external = await startExternalServer({
          discoveryDir: discoveryDirOf(app.bridge.dataRoot),
          name: MARKUP,
          env: ({ serverId, queryPort }) => ({
            QH_SERVER_STATUS_BODY: serverStatusBody({
              serverId,
              name: MARKUP,
              queryPort,
              players: [{ name: MARKUP }, { name: null, peer_id: 7, is_alive: false, is_leader: true }],
            }),
          }),
        });
        const id = external.serverId;
        await openServers(app);
        await waitFor(async () => (await serverRows(page)).includes(id), { timeout: 10_000, what: "the external row" });
        assert.equal(await cellOf(page, id, "source"), "external");
        assert.equal(await cellOf(page, id, "name"), MARKUP);
        assert.equal(await page.$(`${rowOf(id)} [data-testid=server-broadcast]`), null);
        assert.equal(await page.$(`${rowOf(id)} [data-testid=server-stop]`), null);
        assert.equal(
          await page.getAttribute(`${rowOf(id)} [data-testid=server-kill]`, "title"),
          "Force kill (no graceful shutdown — use Stop on launcher-owned servers)",
        );
        await waitFor(async () => (await cellOf(page, id, "players")) === "2/16", { timeout: 10_000, what: "its status" });
        assert.equal(await cellOf(page, id, "phase"), "lobby");
        assert.deepEqual(await page.$$eval("[data-testid=player-name]", (els) => els.map((e) => e.textContent)), [MARKUP, "peer 7"]);
        assert.equal(await page.$("[data-testid=player-kick]"), null);
        assert.equal(
          await page.getAttribute("[data-testid=player-chip]:has-text('peer 7')", "title"),
          "Joined 2026-12-01T10:00:05Z · 7s connected · dead · leader",
        );
        await assertNoInjectedMarkup(page);

        await page.click(`${rowOf(id)} [data-testid=server-kill]`);
        await waitBanner(page, "error", `no managed server with id ${id}`);

        // A frozen server takes its connections but never answers: its row stays, with dashes.
        external.pause();
        await waitFor(async () => (await cellOf(page, id, "players")) === "—/16", { timeout: 15_000, what: "dashes for players" });
        assert.equal(await cellOf(page, id, "phase"), "—");
        assert.deepEqual(await serverRows(page), [id]);
        assert.equal(await page.$("[data-testid=player-block]"), null);
        external.resume();
        await waitFor(async () => (await cellOf(page, id, "players")) === "2/16", { timeout: 15_000, what: "the status back" });
      }).finally(() => external?.stop());
    },
  },
  {
    name: "leaving the screen stops the poll, and entering it again loads everything and polls anew",
    requires: SERVER_COMMANDS,
    async run() {
      await withApp({}, async (app) => {
        const { page } = app;
        await openServers(app);
        const lists = () => app.callsOf("list_dedicated_servers").length;
        await waitFor(() => lists() >= 3, { timeout: 8_000, what: "two poll ticks" });
        await page.click("aside a[href='/settings']");
        await waitFor(async () => (await text(page, "main h1")) === "Settings");
        const left = lists();
        await sleep(4_500);
        assert.equal(lists(), left, "the poll went on after the screen was left");

        const profilesBefore = app.callsOf("list_server_profiles").length;
        const installedBefore = app.callsOf("list_installed").length;
        await page.click("aside a[href='/servers']");
        await waitFor(() => lists() === left + 1, { what: "the first load on entering again" });
        assert.equal(app.callsOf("list_server_profiles").length, profilesBefore + 1);
        assert.equal(app.callsOf("list_installed").length, installedBefore + 1);
        await waitFor(() => lists() >= left + 3, { timeout: 8_000, what: "the new poll" });
      });
    },
  },
  {
    name: "a new profile is refused while no installed version has a server",
    requires: ["list_server_profiles", "list_dedicated_servers"],
    async run() {
      await withApp({ prepare: (root) => installVersion(root, "1.0.0", { server: false }) }, async (app) => {
        const { page } = app;
        await openServers(app);
        await waitFor(() => app.callsOf("list_installed").length > 0);
        await sleep(300);
        await page.click("[data-testid=new-profile]");
        await waitBanner(page, "error", "Install a version with a server executable first.");
        assert.equal(await page.$("[data-testid=profile-editor]"), null);
      });
    },
  },
  ...[
    { width: 960, height: 640 },
    { width: 720, height: 480 },
  ].map((viewport) => ({
    name: `screenshots at ${viewport.width}x${viewport.height}: a running server with players, the editor and the broadcast dialog`,
    requires: SERVER_COMMANDS,
    async run() {
      const events = path.join(tempDir("server-events"), "events.jsonl");
      await withServersApp({ viewport, ...launcherWorld(events) }, async (app) => {
        const { page } = app;
        await openServers(app);
        await createProfile(page, { name: "Night", serverName: "Night run" });
        await page.click("[data-testid=profile-start]");
        await waitFor(async () => (await page.$$("[data-testid=player-chip]")).length === 2, { timeout: 10_000, what: "the players" });
        await sleep(3_600); // until the success banner has gone
        await page.evaluate(() => document.fonts.ready);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the screen overflows by ${overflow} px`);
        await app.screenshot("servers-running");

        await page.click("[data-testid=profile-edit]");
        await page.fill("[data-testid=profile-game-port]", "80");
        await page.fill("[data-testid=profile-query-port]", "80");
        await page.click("[data-testid=editor-save]");
        assert.equal(await text(page, "[data-testid=editor-summary]"), "Fix the highlighted fields above.");
        // The whole form can be reached, also in the low window.
        await page.click("[data-testid=profile-public-names]");
        await app.screenshot("servers-editor");
        await page.click("button[aria-label=Close]");

        await page.click("[data-testid=server-broadcast]");
        await app.screenshot("servers-broadcast");
        await page.click("[data-testid=broadcast-dialog] >> text=Cancel");
        await page.click("[data-testid=server-stop]");
        await waitFor(async () => (await serverRows(page)).length === 0, { timeout: 10_000, what: "the stop" });
      });
    },
  })),
];
