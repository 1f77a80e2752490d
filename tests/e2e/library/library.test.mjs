import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { withApp } from "../lib/app.mjs";
import { chooseOption, choiceValue, sleep, waitFor } from "../lib/env.mjs";
import {
  CLIENT_EXE,
  recordStatusTexts,
  row,
  rowAction,
  serveRelease,
  statusOf,
  waitAction,
  waitStatus,
  writeRelease,
} from "./fixture.mjs";

const LISTINGS = ["get_config", "list_available", "list_installed", "get_data_size"];
const INSTALL = [...LISTINGS, "install_version"];
// Downloads of files whose path holds "slow-" pause for 8 s after 200,000 bytes. A cancel
// during the pause ends the install at once.
const STALL = ["--fault-path", "slow-", "--stall-after", "200000", "--stall-seconds", "8"];
// The same pause for two minutes, far past any wait of a test.
const LONG_STALL = ["--fault-path", "slow-", "--stall-after", "200000", "--stall-seconds", "120"];
const MiB = 1024 * 1024;

async function withLibrary({ versions, faults, settings, viewport }, body) {
  const release = writeRelease(versions);
  const server = await serveRelease(release.root, faults);
  try {
    await withApp(
      {
        settings: { manifest_base_url: server.baseUrl, channel: "qa", ...settings },
        caFile: server.caFile,
        viewport,
      },
      async (app) => {
        await app.context.addInitScript(recordStatusTexts);
        await app.open("/");
        await app.page.waitForSelector("[data-testid=version-row], [data-testid=list-empty], [data-testid=manifest-error]", {
          timeout: 15000,
        });
        await body({ app, page: app.page, bridge: app.bridge, server, release });
      },
    );
  } finally {
    await server.stop();
  }
}

const visibleRows = (page) => page.$$eval("[data-testid=version-row]", (rows) => rows.map((r) => r.dataset.version));
const statusTexts = (page, version) => page.evaluate((v) => window.__qhStatusTexts[v] ?? [], version);
const text = async (page, sel) => (await page.textContent(sel))?.replace(/\s+/g, " ").trim();

async function install(page, version) {
  await page.click(`${row(version)} [data-testid=row-download]`);
  await waitAction(page, version, "Play", 30000);
}

async function chooseChannel(page, channel) {
  await page.click('a[href="/settings"]');
  await page.waitForSelector("#channel");
  await chooseOption(page, "#channel", channel);
  await waitFor(async () => (await choiceValue(page, "#channel")) === channel, { what: `channel ${channel}` });
  await sleep(200);
  await page.click('aside a[href="/"]');
  await page.waitForSelector("[data-testid=library-body]");
}

// In order: each pattern must match a later entry than the one before.
function assertInOrder(list, patterns) {
  let at = -1;
  for (const p of patterns) {
    const next = list.findIndex((t, i) => i > at && (p instanceof RegExp ? p.test(t) : t === p));
    assert.ok(next > at, `expected ${p} after position ${at} in ${JSON.stringify(list)}`);
    at = next;
  }
}

// Where the connector must run for the current layout, from the boxes on screen.
async function connectorGeometry(page) {
  return page.evaluate(() => {
    const body = document.querySelector("[data-testid=library-body]").getBoundingClientRect();
    const card = document.querySelector("[data-testid=last-played-card]").parentElement.getBoundingClientRect();
    const version = document.querySelector("[data-testid=last-played-version]").textContent.trim();
    const r = document.querySelector(`[data-testid=version-list] [data-version="${version}"]`).getBoundingClientRect();
    const d = document.querySelector("[data-testid=connector-path]")?.getAttribute("d") ?? null;
    return {
      d,
      yStart: card.bottom - body.top + 2,
      xEnd: r.left - body.left - 8,
      yRow: r.top - body.top + r.height / 2,
    };
  });
}

const PATH_FORM = /^M 14\.0 (-?\d+\.\d) L 14\.0 (-?\d+\.\d) Q 14\.0 (-?\d+\.\d) (-?\d+\.\d) (-?\d+\.\d) L (-?\d+\.\d) (-?\d+\.\d)$/;

// The connector is measured in an animation frame after what it joins moves: look until it
// holds (or the time is up), then check what is drawn.
async function connectorSettles(page) {
  const holds = async () => {
    try {
      assertConnector(await connectorGeometry(page));
      return true;
    } catch {
      return false;
    }
  };
  await waitFor(holds, { timeout: 10_000, what: "the connector" }).catch(() => {});
  assertConnector(await connectorGeometry(page));
}

function assertConnector(g) {
  assert.ok(g.d, "the connector is drawn");
  const m = PATH_FORM.exec(g.d);
  assert.ok(m, `connector path has the form M/L/Q/L with one decimal: ${g.d}`);
  const [yStart, yBend, yRowQ, xCurve, yRowQ2, xEnd, yRowEnd] = m.slice(1).map(Number);
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 0.051, `${what}: ${a} vs ${b}`);
  near(yStart, g.yStart, "starts 2 px under the card");
  near(xEnd, g.xEnd, "ends 8 px left of the row");
  for (const y of [yRowQ, yRowQ2, yRowEnd]) near(y, g.yRow, "runs at the row's middle");
  near(yBend, Math.max(g.yStart, g.yRow - 10), "bends 10 px above the row");
  near(xCurve, Math.min(g.xEnd, 24), "bend reaches 10 px to the right");
}

async function openMenu(page, version) {
  await page.click(`${row(version)} [data-testid=row-menu-button]`);
  await page.waitForSelector(`${row(version)} [role=menu]`);
}

async function openDeleteDialog(page, version) {
  await openMenu(page, version);
  await page.click(`${row(version)} [role=menuitem]:has-text("Delete version")`);
  await page.waitForSelector("[data-testid=confirm-dialog]");
  assert.equal(await page.$(`${row(version)} [role=menu]`), null, "choosing closes the menu");
}

const dialogClosed = (page) => page.waitForSelector("[data-testid=confirm-dialog]", { state: "detached", timeout: 3000 });

export const tests = [
  {
    name: "channel filter, badges, release notes as text and the empty-channel line",
    requires: [...LISTINGS, "set_channel"],
    async run() {
      const notes = "# Headline\r\n## Fixes\n- crash on join\n  - indented stays plain\n-glued\n\n<b>bold</b> <img src=x onerror=alert(1)>";
      const versions = [
        { version: "3.0.0", channel: "nightly", released_at: "2026-11-30T10:00:00Z" },
        { version: "2.1.0", channel: "qa", released_at: "2026-11-20T10:00:00Z" },
        { version: "2.0.0", channel: "stable", released_at: "2026-11-10T10:00:00Z", format: "7z" },
        { version: "1.9.0", channel: null, released_at: "2026-11-05T10:00:00Z" },
        { version: "1.5.0", channel: "qa", released_at: "2026-11-01T10:00:00Z", yanked: true, notes },
      ];
      await withLibrary({ versions }, async ({ page, bridge }) => {
        assert.deepEqual(await visibleRows(page), ["2.1.0", "1.5.0"]);
        assert.equal(await text(page, "[data-testid=library-summary]"), "No versions downloaded yet");
        assert.equal(await text(page, `${row("1.5.0")} [data-testid=badge-channel]`), "qa");
        assert.ok(await page.$(`${row("1.5.0")} [data-testid=badge-yanked]`));
        assert.equal(await page.$(`${row("2.1.0")} [data-testid=badge-yanked]`), null);
        assert.equal(await page.$(`${row("2.1.0")} [data-testid=notes-toggle]`), null, "no notes, no button");

        const toggle = `${row("1.5.0")} [data-testid=notes-toggle]`;
        assert.equal(await text(page, toggle), "Show notes");
        await page.click(toggle);
        assert.equal(await text(page, toggle), "Hide notes");
        const lines = await page.$$eval(`${row("1.5.0")} [data-line]`, (els) =>
          els.map((e) => [e.dataset.line, e.textContent.replace("•", "").trim()]),
        );
        assert.deepEqual(lines, [
          ["heading", "Headline"],
          ["subheading", "Fixes"],
          ["item", "crash on join"],
          ["plain", "- indented stays plain"],
          ["plain", "-glued"],
          ["blank", ""],
          ["plain", "<b>bold</b> <img src=x onerror=alert(1)>"],
        ]);
        assert.equal(await page.$(`${row("1.5.0")} [data-testid=release-notes] b, ${row("1.5.0")} [data-testid=release-notes] img`), null);
        await page.click(toggle);
        assert.equal(await page.$(`${row("1.5.0")} [data-testid=release-notes]`), null);

        await chooseChannel(page, "stable");
        await waitFor(async () => JSON.stringify(await visibleRows(page)) === '["2.0.0"]', { what: "stable rows" });
        await chooseChannel(page, "all");
        await waitFor(async () => (await visibleRows(page)).length === 5, { what: "all rows" });
        assert.deepEqual(await visibleRows(page), ["3.0.0", "2.1.0", "2.0.0", "1.9.0", "1.5.0"]);
        assert.equal(await page.$(`${row("1.9.0")} [data-testid=badge-channel]`), null);

        // A channel with no builds: the line that points to Settings.
        const s = bridge.readSettings();
        fs.writeFileSync(bridge.settingsFile, JSON.stringify({ ...s, channel: "beta" }));
        await page.reload();
        await page.waitForSelector("[data-testid=list-empty]");
        assert.equal(
          await text(page, "[data-testid=list-empty]"),
          "No versions on the beta channel. Change channel in Settings to see other builds.",
        );
        assert.equal(await page.getAttribute("[data-testid=list-empty] a", "href"), "/settings");
      });
    },
  },
  {
    name: "install with progress to Done, then Play remembers the version",
    requires: [...INSTALL, "launch_version", "set_last_played"],
    async run() {
      const versions = [
        { version: "1.2.0", released_at: "2026-11-20T10:00:00Z", pad: 4 * MiB },
        { version: "1.1.0", released_at: "2026-11-10T10:00:00Z", format: "7z" },
      ];
      await withLibrary({ versions }, async ({ app, page, bridge }) => {
        await install(page, "1.2.0");
        const texts = await statusTexts(page, "1.2.0");
        // An archive's extraction counts the bytes it writes, as sizes.
        assertInOrder(texts, ["Queued", /^Downloading .+ \/ .+/, "Verifying integrity", /^Extracting [\d.]+ (B|KiB|MiB|GiB) \/ [\d.]+ (B|KiB|MiB|GiB)$/, "Finalizing", "Done"]);
        assert.equal(texts.at(-1), "Done");
        assert.equal(await statusOf(page, "1.2.0"), null, "the entry goes when the command answers");
        assert.ok(await page.$(`${row("1.2.0")} [data-testid=badge-downloaded]`));
        await waitFor(async () => (await page.$("[data-testid=library-count]")) !== null, { what: "summary of one version" });
        assert.equal(await text(page, "[data-testid=library-count]"), "1 version downloaded");
        assert.match(await text(page, "[data-testid=library-size]"), /^\d+\.\d (KiB|MiB)$/);
        assert.match(await text(page, "[data-testid=library-summary]"), /on disk$/);

        await install(page, "1.1.0");
        assertInOrder(await statusTexts(page, "1.1.0"), ["Queued", /^Extracting/, "Done"]);
        await waitFor(async () => (await text(page, "[data-testid=library-count]")) === "2 versions downloaded", {
          what: "summary of two versions",
        });
        assert.equal(await page.$("[data-testid=last-played-card]"), null);

        await page.click(`${row("1.2.0")} [data-testid=row-play]`);
        await page.waitForSelector("[data-testid=last-played-card]", { timeout: 15000 });
        assert.equal(await text(page, "[data-testid=last-played-version]"), "1.2.0");
        assert.deepEqual(app.callsOf("launch_version").map((c) => c.args), [{ version: "1.2.0" }]);
        await waitFor(() => bridge.readSettings().last_played_version === "1.2.0", { what: "last played stored" });
        assert.equal(await page.$("[data-testid=error-banner]"), null);
      });
    },
  },
  {
    name: "queue: B waits for A; cancel of a waiting and of the running version",
    requires: [...INSTALL, "cancel_install"],
    async run() {
      const versions = ["3.0.0", "2.0.0", "1.0.0"].map((version, i) => ({
        version,
        released_at: `2026-11-${20 - i}T10:00:00Z`,
        file: `slow-${version}.zip`,
        pad: MiB,
      }));
      await withLibrary({ versions, faults: STALL }, async ({ app, page }) => {
        for (const v of ["3.0.0", "2.0.0", "1.0.0"]) await page.click(`${row(v)} [data-testid=row-download]`);
        await waitStatus(page, "3.0.0", /^Downloading/);
        for (const v of ["2.0.0", "1.0.0"]) {
          assert.equal(await statusOf(page, v), "Queued");
          assert.equal(await rowAction(page, v), "Cancel");
        }
        assert.deepEqual(app.callsOf("install_version").map((c) => c.args.version), ["3.0.0"]);

        // A waiting version leaves the queue without a command. Cancel takes no click in the
        // first moment after Download (a double click's second click would land on it).
        await sleep(500);
        await page.click(`${row("1.0.0")} [data-testid=row-cancel]`);
        await waitAction(page, "1.0.0", "Download", 5000);
        assert.equal(await statusOf(page, "1.0.0"), null);
        assert.equal(app.callsOf("cancel_install").length, 0);

        // The running one is cancelled by the back end and comes back without a failure line.
        await page.click(`${row("3.0.0")} [data-testid=row-cancel]`);
        await waitAction(page, "3.0.0", "Download");
        assert.deepEqual(app.callsOf("cancel_install").map((c) => c.args), [{ version: "3.0.0" }]);
        assert.equal(await statusOf(page, "3.0.0"), null);
        assert.ok(!(await statusTexts(page, "3.0.0")).some((t) => t.startsWith("Failed")));

        // Then B's turn.
        await waitStatus(page, "2.0.0", /^(Downloading|Resuming)/);
        assert.deepEqual(app.callsOf("install_version").map((c) => c.args.version), ["3.0.0", "2.0.0"]);
        await page.click(`${row("2.0.0")} [data-testid=row-cancel]`);
        await waitAction(page, "2.0.0", "Download");
        assert.equal(app.callsOf("install_version").length, 2, "1.0.0 was taken out and never sent");
      });
    },
  },
  {
    name: "a download with no byte for five seconds says so in place of its speed, and Cancel ends it",
    requires: [...INSTALL, "cancel_install"],
    async run() {
      const versions = [{ version: "2.0.0", released_at: "2026-11-01T10:00:00Z", file: "slow-2.0.0.zip", pad: MiB }];
      await withLibrary({ versions, faults: LONG_STALL }, async ({ app, page }) => {
        await page.click(`${row("2.0.0")} [data-testid=row-download]`);
        const stalled = await waitStatus(page, "2.0.0", /^Downloading .+ · no data for \d+s$/, 15000);
        assert.doesNotMatch(stalled, /\/s/, "no speed beside the notice");
        await page.click(`${row("2.0.0")} [data-testid=row-cancel]`);
        // Long before the pause ends: the stalled transfer ends at once.
        await waitAction(page, "2.0.0", "Download", 5000);
        assert.deepEqual(app.callsOf("cancel_install").map((c) => c.args), [{ version: "2.0.0" }]);
        assert.ok(!(await statusTexts(page, "2.0.0")).some((t) => t.startsWith("Failed")));
      });
    },
  },
  {
    name: "a failed install shows its reason in red and a retry starts over",
    requires: INSTALL,
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      const faults = ["--fault-path", "builds/1.0.0", "--fault-times", "1", "--status-500"];
      await withLibrary({ versions, faults }, async ({ app, page }) => {
        await page.click(`${row("1.0.0")} [data-testid=row-download]`);
        const failed = await waitStatus(page, "1.0.0", /^Failed: .+/, 20000);
        assert.match(await page.getAttribute(`${row("1.0.0")} [data-testid=install-status]`, "class"), /text-red-400/);
        await waitAction(page, "1.0.0", "Download");
        await sleep(300);
        assert.equal(await statusOf(page, "1.0.0"), failed, "the failure stays under the row");

        await page.click(`${row("1.0.0")} [data-testid=row-download]`);
        await waitAction(page, "1.0.0", "Play", 30000);
        const texts = await statusTexts(page, "1.0.0");
        assertInOrder(texts, [/^Failed: /, "Queued", "Done"]);
        assert.equal(app.callsOf("install_version").length, 2);
      });
    },
  },
  {
    name: "progress of a running install survives a screen switch",
    requires: [...INSTALL, "cancel_install"],
    async run() {
      const versions = [{ version: "2.0.0", released_at: "2026-11-01T10:00:00Z", file: "slow-2.0.0.zip", pad: MiB }];
      await withLibrary({ versions, faults: STALL }, async ({ app, page }) => {
        await page.click(`${row("2.0.0")} [data-testid=row-download]`);
        const before = await waitStatus(page, "2.0.0", /^Downloading/);
        await page.click('a[href="/settings"]');
        await page.waitForSelector("#channel");
        assert.equal(await page.$("[data-testid=version-row]"), null);
        await page.click('aside a[href="/"]');
        await page.waitForSelector(row("2.0.0"));
        assert.match(await statusOf(page, "2.0.0"), /^Downloading/);
        assert.equal((await statusOf(page, "2.0.0")).split(" · ")[0], before.split(" · ")[0]);
        assert.equal(await rowAction(page, "2.0.0"), "Cancel");
        assert.equal(app.callsOf("install_version").length, 1);
        await page.click(`${row("2.0.0")} [data-testid=row-cancel]`);
        await waitAction(page, "2.0.0", "Download");
      });
    },
  },
  {
    name: "last-played card, its connector to the row, and screenshots at both window sizes",
    requires: [...INSTALL, "launch_version", "set_last_played", "set_channel"],
    async run() {
      const versions = [
        { version: "1.3.0", released_at: "2026-11-30T10:00:00Z", notes: "## New\n- bigger maps" },
        { version: "1.2.0", released_at: "2026-11-20T10:00:00Z", yanked: true },
        { version: "1.1.0", released_at: "2026-11-10T10:00:00Z", format: "7z" },
        { version: "1.0.0", channel: "stable", released_at: "2026-11-01T10:00:00Z" },
      ];
      await withLibrary({ versions }, async ({ app, page }) => {
        await install(page, "1.1.0");
        await install(page, "1.2.0");
        await page.click(`${row("1.1.0")} [data-testid=row-play]`);
        await page.waitForSelector("[data-testid=connector-path]", { timeout: 15000 });
        assert.equal(await text(page, "[data-testid=last-played-version]"), "1.1.0");
        assert.match(await text(page, "[data-testid=last-played-card]"), /Released \d+\/\d+\/2026/);
        await connectorSettles(page);
        assert.equal(await page.$eval("[data-testid=version-list]", (e) => getComputedStyle(e).paddingLeft), "40px");
        assert.equal(
          await page.getAttribute("[data-testid=connector-path]", "marker-end"),
          "url(#treeArrow)",
        );

        await page.click(`${row("1.3.0")} [data-testid=notes-toggle]`); // the row under it moves down
        await connectorSettles(page);

        await app.screenshot("library");
        await page.setViewportSize({ width: 720, height: 480 });
        await connectorSettles(page);
        await app.screenshot("library");
        await page.setViewportSize({ width: 960, height: 640 });

        // Hidden by the channel: the card stays, the connector and the padding go; the installs
        // the channel does not list follow its rows, marked.
        await chooseChannel(page, "stable");
        await waitFor(
          async () => {
            const rows = await visibleRows(page);
            return rows[0] === "1.0.0" && JSON.stringify(rows.slice(1).sort()) === '["1.1.0","1.2.0"]';
          },
          { what: "stable rows, then the unlisted installs" },
        );
        for (const v of ["1.1.0", "1.2.0"]) assert.ok(await page.$(`${row(v)} [data-testid=badge-unlisted]`), `${v} is not marked`);
        assert.equal(await page.$(`${row("1.0.0")} [data-testid=badge-unlisted]`), null);
        await page.waitForSelector("[data-testid=last-played-card]");
        await page.waitForSelector("[data-testid=connector-path]", { state: "detached" });
        assert.equal(await page.$eval("[data-testid=version-list]", (e) => getComputedStyle(e).paddingLeft), "0px");
      });
    },
  },
  {
    name: "row menu and delete dialog keys",
    requires: INSTALL,
    async run() {
      const versions = [
        { version: "1.0.0", released_at: "2026-11-01T10:00:00Z" },
        { version: "0.9.0", released_at: "2026-10-01T10:00:00Z" },
      ];
      await withLibrary({ versions }, async ({ app, page }) => {
        await install(page, "1.0.0");
        const menuButton = `${row("1.0.0")} [data-testid=row-menu-button]`;
        assert.equal(await page.getAttribute(menuButton, "aria-label"), "More actions");
        assert.equal(await page.getAttribute(menuButton, "aria-haspopup"), "menu");
        assert.equal(await page.getAttribute(menuButton, "aria-expanded"), "false");
        await openMenu(page, "1.0.0");
        assert.equal(await page.getAttribute(menuButton, "aria-expanded"), "true");
        assert.deepEqual(
          await page.$$eval(`${row("1.0.0")} [role=menuitem]`, (els) => els.map((e) => e.textContent.trim())),
          ["Open folder", "Verify files", "Repair files", "Delete version"],
        );
        await page.keyboard.press("Escape");
        await page.waitForSelector(`${row("1.0.0")} [role=menu]`, { state: "detached" });
        await openMenu(page, "1.0.0");
        await page.mouse.click(700, 600); // outside the button and the menu
        await page.waitForSelector(`${row("1.0.0")} [role=menu]`, { state: "detached" });

        await openDeleteDialog(page, "1.0.0");
        assert.equal(await text(page, "[data-testid=confirm-dialog] h2"), "Delete this version?");
        assert.equal(await text(page, "[data-testid=confirm-dialog] p"), "Removes the downloaded files for 1.0.0 from your disk.");
        assert.equal(await text(page, "[data-testid=confirm-ok]"), "Delete");
        assert.equal(await text(page, "[data-testid=confirm-cancel]"), "Cancel");
        await page.keyboard.press("Escape");
        await dialogClosed(page);

        await openDeleteDialog(page, "1.0.0");
        await page.click("[data-testid=confirm-dialog] p"); // inside the box: stays open
        assert.ok(await page.$("[data-testid=confirm-dialog]"));
        await page.mouse.click(5, 5); // the backdrop
        await dialogClosed(page);

        // Enter on the focused Cancel button cancels.
        await openDeleteDialog(page, "1.0.0");
        await page.focus("[data-testid=confirm-cancel]");
        await page.keyboard.press("Enter");
        await dialogClosed(page);
        await sleep(300);
        assert.equal(app.callsOf("delete_version").length, 0);
        assert.equal(await rowAction(page, "1.0.0"), "Play");

        // Enter anywhere else confirms; whatever the back end answers is shown.
        await openDeleteDialog(page, "1.0.0");
        await page.focus("[data-testid=confirm-ok]");
        await page.keyboard.press("Enter");
        await dialogClosed(page);
        await waitFor(() => app.callsOf("delete_version").length === 1, { what: "delete_version" });
        assert.deepEqual(app.callsOf("delete_version")[0].args, { version: "1.0.0" });
        await page.waitForSelector("[data-testid=toast], [data-testid=error-banner]", { timeout: 10000 });
      });
    },
  },
  {
    name: "a delete confirms with a toast that lets clicks through and goes after a second",
    requires: [...INSTALL, "delete_version"],
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      await withLibrary({ versions }, async ({ app, page, bridge }) => {
        await install(page, "1.0.0");
        await openDeleteDialog(page, "1.0.0");
        await page.click("[data-testid=confirm-ok]");
        await dialogClosed(page);
        const toast = await page.waitForSelector("[data-testid=toast]", { timeout: 10000 });
        assert.equal((await toast.textContent()).trim(), "Deleted 1.0.0");
        assert.deepEqual(
          await toast.evaluate((e) => {
            const s = getComputedStyle(e);
            return [s.position, s.pointerEvents, s.animationName, s.animationFillMode];
          }),
          ["fixed", "none", "toast-pop", "forwards"],
        );
        assert.equal(await page.$("[data-testid=error-banner]"), null);
        assert.deepEqual(app.callsOf("delete_version").map((c) => c.args), [{ version: "1.0.0" }]);
        await waitAction(page, "1.0.0", "Download");
        assert.ok(!fs.existsSync(path.join(bridge.dataRoot, "versions", "1.0.0")));
        await page.waitForSelector("[data-testid=toast]", { state: "detached", timeout: 3000 });
      });
    },
  },
  {
    name: "row menu actions: open folder, verify and repair answer in the banners",
    requires: [...INSTALL, "open_install_folder"],
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      await withLibrary({ versions }, async ({ app, page, bridge }) => {
        await install(page, "1.0.0");
        const choose = async (label) => {
          await openMenu(page, "1.0.0");
          await page.click(`${row("1.0.0")} [role=menuitem]:has-text("${label}")`);
        };

        await choose("Open folder");
        const folder = path.join(bridge.dataRoot, "versions", "1.0.0");
        await waitFor(() => fs.existsSync(bridge.openerLog) && fs.readFileSync(bridge.openerLog, "utf8").includes(folder), {
          what: "the opener to get the version folder",
        });
        assert.equal(await page.$("[data-testid=error-banner]"), null);

        // Whether or not the back end has these commands yet, their answer reaches a banner.
        await choose("Verify files");
        await waitFor(() => app.callsOf("verify_version").length === 1, { what: "verify_version" });
        assert.deepEqual(app.callsOf("verify_version")[0].args, { version: "1.0.0" });
        const verified = await page.waitForSelector("[data-testid=success-banner], [data-testid=error-banner]");
        if ((await verified.getAttribute("data-testid")) === "success-banner") {
          assert.match(await verified.textContent(), /^1\.0\.0 verified \(\d+ files checked\)$/);
        }

        await choose("Repair files");
        await waitFor(() => app.callsOf("repair_version").length === 1, { what: "repair_version" });
        assert.equal(app.callsOf("repair_version")[0].args.version, "1.0.0");
        assert.match(String(app.callsOf("repair_version")[0].args.onEvent), /^__CHANNEL__:\d+$/);
        await page.waitForSelector(`${row("1.0.0")} [data-testid=repair-status]`, { state: "detached", timeout: 15000 });
        assert.ok(await page.$("[data-testid=success-banner], [data-testid=error-banner]"));
      });
    },
  },
  {
    name: "Play is not offered while the version is repaired or deleted",
    requires: [...INSTALL, "launch_version", "repair_version", "delete_version"],
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      await withLibrary({ versions }, async ({ page }) => {
        await install(page, "1.0.0");
        const play = `${row("1.0.0")} [data-testid=row-play]`;
        assert.equal(await page.isDisabled(play), false);
        // The command is held on its way to the back end: the page is then waiting for it.
        let release = null;
        let held = null;
        await page.route("**/__qh/invoke", async (route) => {
          const cmd = JSON.parse(route.request().postData() ?? "{}").cmd;
          if (cmd === "repair_version" || cmd === "delete_version") {
            held = cmd;
            await new Promise((resolve) => (release = resolve));
          }
          await route.continue();
        });

        await openMenu(page, "1.0.0");
        await page.click(`${row("1.0.0")} [role=menuitem]:has-text("Repair files")`);
        await waitFor(() => held === "repair_version", { what: "the repair to be sent" });
        assert.equal(await page.isDisabled(play), true, "no Play during the repair");
        release();
        await page.waitForSelector(`${row("1.0.0")} [data-testid=repair-status]`, { state: "detached", timeout: 15000 });
        assert.equal(await page.isDisabled(play), false, "Play again once the repair has answered");

        held = null;
        await openDeleteDialog(page, "1.0.0");
        await page.click("[data-testid=confirm-ok]");
        await waitFor(() => held === "delete_version", { what: "the delete to be sent" });
        assert.equal(await page.isDisabled(play), true, "no Play during the delete");
        release();
        await page.waitForSelector(`${row("1.0.0")} [data-testid=row-download]`, { timeout: 15000 });
        await page.unroute("**/__qh/invoke");
      });
    },
  },
  {
    name: "a launch that finds the client missing offers Repair, which repairs that version",
    requires: [...INSTALL, "launch_version"],
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      await withLibrary({ versions }, async ({ app, page, bridge }) => {
        await install(page, "1.0.0");
        fs.rmSync(path.join(bridge.dataRoot, "versions", "1.0.0", CLIENT_EXE));
        await page.click(`${row("1.0.0")} [data-testid=row-play]`);
        await page.waitForSelector("[data-testid=error-repair]", { timeout: 10000 });
        assert.match(await text(page, "[data-testid=error-text]"), /^(Client executable '.+' missing after extract|Installed version is incomplete or corrupt: .+)$/);
        assert.equal(await page.$("[data-testid=last-played-card]"), null, "a failed launch is not remembered");

        await page.click("[data-testid=error-repair]");
        await waitFor(() => app.callsOf("repair_version").length === 1, { what: "repair_version" });
        assert.equal(app.callsOf("repair_version")[0].args.version, "1.0.0");
        await page.waitForSelector("[data-testid=success-banner], [data-testid=error-banner]");
        assert.equal(await page.$("[data-testid=error-repair]"), null, "the repair clears the offer");
      });
    },
  },
  {
    name: "a failed listing or size keeps the last good values on screen and names the failure",
    requires: INSTALL,
    async run() {
      const versions = [{ version: "1.0.0", released_at: "2026-11-01T10:00:00Z" }];
      await withLibrary({ versions }, async ({ page }) => {
        await install(page, "1.0.0");
        await waitFor(async () => (await page.$("[data-testid=library-count]")) !== null, { what: "summary" });
        const summary = await text(page, "[data-testid=library-summary]");
        const failing = new Set(["list_installed", "get_data_size"]);
        const handler = async (route) => {
          const body = JSON.parse(route.request().postData() ?? "{}");
          if (failing.has(body.cmd)) await route.fulfill({ status: 503, body: "" });
          else await route.fallback();
        };
        await page.route("**/__qh/invoke", handler);
        await page.click("[data-testid=library-refresh]");
        await page.waitForSelector("[data-testid=installed-error]");
        await page.waitForSelector("[data-testid=size-error]");
        assert.match(await text(page, "[data-testid=installed-error]"), /list_installed/);
        assert.equal(await text(page, "[data-testid=library-summary]"), summary);
        assert.equal(await rowAction(page, "1.0.0"), "Play");

        await page.unroute("**/__qh/invoke", handler);
        await page.click("[data-testid=library-refresh]");
        await page.waitForSelector("[data-testid=installed-error]", { state: "detached" });
        await page.waitForSelector("[data-testid=size-error]", { state: "detached" });
        assert.equal(await text(page, "[data-testid=library-summary]"), summary);
      });
    },
  },
];
