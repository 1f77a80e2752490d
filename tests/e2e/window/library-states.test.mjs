// The Library's states in the real window: a channel at a real catalog's size, installs the
// listing does not name, a running game and one that cannot start, and the steps of a
// packaged install; every control reached by the pointer and by the keyboard.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/env.mjs";
import { focusOn } from "../lib/focus.mjs";
import { SIZES, withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";
import { installMany, largeVersion, writeLargeRelease, writePackagedRelease } from "../library/large.mjs";

const LISTINGS = ["get_config", "list_available", "list_installed", "get_data_size"];

// The row's action button: "Download", "Cancel", "Play" or "Running".
const actionOf = (win, version) =>
  win.script((sel) => {
    const r = document.querySelector(sel);
    const b = r?.querySelector("[data-testid=row-download], [data-testid=row-cancel], [data-testid=row-play]");
    return b ? b.textContent.trim() : null;
  }, row(version));
const waitAction = (win, version, label, timeout = 15_000) =>
  waitFor(async () => (await actionOf(win, version)) === label, { timeout, what: `${version} to offer ${label}` });

// The row of the focused element, if any.
const focusedRow = (win) => win.script(() => document.activeElement?.closest("[data-version]")?.getAttribute("data-version") ?? null);
const focusedText = (win) => win.script(() => document.activeElement?.textContent.trim() ?? null);

// Every text the summary line showed from now on, in order.
function recordSummary() {
  const seen = [];
  window.__qhSummary = seen;
  const note = () => {
    const t = document.querySelector("[data-testid=library-summary]")?.textContent.replace(/\s+/g, " ").trim();
    if (t !== undefined && seen.at(-1) !== t) seen.push(t);
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
}

// Scrolls the screen from top to bottom a view at a time and gathers each drawn row's version,
// in page order.
async function scrollThrough(win) {
  await win.script(() => (document.querySelector("[data-testid=screen-scroll]").scrollTop = 0));
  const order = [];
  for (let step = 0; step < 2_000; step++) {
    const page = await win.script(() => {
      const sc = document.querySelector("[data-testid=screen-scroll]");
      return {
        versions: [...document.querySelectorAll("[data-testid=version-row]")].map((r) => r.getAttribute("data-version")),
        atEnd: sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1,
      };
    });
    for (const v of page.versions) if (!order.includes(v)) order.push(v);
    if (page.atEnd) {
      // The last rows are drawn a frame after the scroll that reached them.
      const last = await win.script(() => [...document.querySelectorAll("[data-testid=version-row]")].at(-1)?.getAttribute("data-version"));
      if (order.at(-1) === last) return order;
    }
    await win.script(() => {
      const sc = document.querySelector("[data-testid=screen-scroll]");
      sc.scrollTop += sc.clientHeight * 0.8;
    });
    await win.driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  }
  throw new Error(`the list never ended; ${order.length} rows seen`);
}

async function withRelease(root, body, faults = []) {
  const server = await serveRelease(root, faults);
  try {
    return await body(server);
  } finally {
    await server.stop();
  }
}

// The game's pid, from the launcher's pid file.
const gamePid = (win, version) =>
  Number(fs.readFileSync(path.join(win.world.dataRoot, "runtime/running", `${version}.pid`), "utf8"));

export const tests = [
  {
    needs: [...LISTINGS],
    name: "Library at a thousand versions, two hundred installed: every row arrives once, unlisted installs after the listed ones, the summary claims nothing early, nothing scrolls sideways",
    sizes: [SIZES[1]],
    async run(size) {
      const count = 1000;
      const release = writeLargeRelease(count);
      const longName = `2.0.0-${"x".repeat(294)}`;
      release.manifest.versions.unshift({ ...release.manifest.versions[0], version: longName });
      fs.writeFileSync(path.join(release.root, "manifest.json"), JSON.stringify(release.manifest));
      const listed = Array.from({ length: 200 }, (_, k) => largeVersion(k * 5));
      const unlisted = ["0.0.3", "0.0.2", "0.0.1"];
      await withRelease(release.root, async (server) => {
        await withWindow(
          {
            size,
            settings: { manifest_base_url: server.baseUrl, channel: "qa" },
            caFile: server.caFile,
            prepare: (root) => installMany(root, [...listed, ...unlisted]),
          },
          async (win) => {
            // From another screen, so that the Library starts afresh with the recorder in place.
            await win.open("/settings");
            await win.waitHeading("Settings");
            await win.script(recordSummary);
            await win.mouseOn('aside nav a[href="/"]');
            await win.waitFor("[data-testid=version-row]", { timeout: 60_000 });
            await waitFor(async () => (await win.textOf("[data-testid=library-count]")) === "203 versions downloaded", {
              timeout: 30_000,
              what: "the summary of 203 installs",
            });
            const summaries = await win.script(() => window.__qhSummary);
            assert.ok(
              !summaries.some((t) => t.startsWith("No versions downloaded yet")),
              `the summary claimed no installs while loading: ${JSON.stringify(summaries)}`,
            );

            const order = await scrollThrough(win);
            // Each listed version once, then the unlisted ones.
            const listedAll = release.manifest.versions.map((v) => v.version);
            assert.equal(order.length, count + 1 + unlisted.length);
            assert.deepEqual([...order.slice(0, count + 1)].sort(), [...listedAll].sort());
            assert.deepEqual([...order.slice(count + 1)].sort(), [...unlisted].sort());

            // The unlisted installs are marked and keep Play and the row menu; listed ones are not marked.
            for (const v of unlisted) {
              assert.equal(await win.textOf(`${row(v)} [data-testid=badge-unlisted]`), "not offered by the channel");
              // Its record has a date but no measured size: no "· 0 B".
              assert.match(await win.textOf(`${row(v)} [data-testid=row-meta]`), /^Installed [^·]+$/);
              assert.equal(await actionOf(win, v), "Play");
              assert.ok(await win.exists(`${row(v)} [data-testid=row-menu-button]`), `${v} has no row menu`);
            }
            assert.ok(!(await win.exists(`${row(largeVersion(0))} [data-testid=badge-unlisted]`)));
            await win.screenshot("library-unlisted");

            // The long name wraps inside its row, and the screen never scrolls sideways.
            await win.script(() => (document.querySelector("[data-testid=screen-scroll]").scrollTop = 0));
            await win.waitFor(`${row(longName)}`);
            const fit = await win.script((sel) => {
              const r = document.querySelector(sel).getBoundingClientRect();
              const name = document.querySelector(`${sel} [data-testid=row-version]`).getBoundingClientRect();
              const sc = document.querySelector("[data-testid=screen-scroll]");
              return { name: name.right, row: r.right, lines: Math.round(name.height / 20), wide: sc.scrollWidth - sc.clientWidth };
            }, row(longName));
            assert.ok(fit.name <= fit.row, `the name runs out of its row: ${JSON.stringify(fit)}`);
            assert.ok(fit.lines > 1, `the name does not wrap: ${JSON.stringify(fit)}`);
            assert.equal(fit.wide, 0, "the Library scrolls sideways");
          },
        );
      });
    },
  },
  {
    needs: [...LISTINGS, "launch_version", "game_exit", "verify_version", "delete_version"],
    name: "Library: installs the listing does not name play, run, verify and delete by pointer and by keys",
    async run(size) {
      const release = writeLargeRelease(1);
      await withRelease(release.root, async (server) => {
        await withWindow(
          {
            size,
            settings: { manifest_base_url: server.baseUrl, channel: "qa" },
            caFile: server.caFile,
            prepare: (root) => installMany(root, ["0.5.0", "0.4.0"]),
            env: { QH_GAME_CLIENT_WAIT_MS: "120000" },
          },
          async (win) => {
            await win.waitFor(row("0.5.0"));
            assert.equal(await win.textOf("[data-testid=library-count]"), "2 versions downloaded");

            // Pointer: Play; the row reads Running while the game runs, and Play again once it is killed.
            await win.mouseOn(`${row("0.5.0")} [data-testid=row-play]`);
            await waitAction(win, "0.5.0", "Running");
            assert.equal(await win.script((sel) => document.querySelector(sel).getAttribute("aria-disabled"), `${row("0.5.0")} [data-testid=row-play]`), "true");
            await win.screenshot("library-running");
            await win.mouseOn(`${row("0.5.0")} [data-testid=row-play]`);
            process.kill(gamePid(win, "0.5.0"), "SIGKILL");
            await waitAction(win, "0.5.0", "Play");
            assert.equal(win.pageCalls("launch_version"), 1, "Running launched again");
            // A killed game ran for a while and is no failure to tell.
            assert.ok(!(await win.exists("[data-testid=error-banner]")), "a killed game was reported");

            // Pointer: the menu's "Verify files" answers in a banner.
            await win.mouseOn(`${row("0.4.0")} [data-testid=row-menu-button]`);
            await win.waitFor(`${row("0.4.0")} [role=menu]`);
            await win.mouseOn(`${row("0.4.0")} [role=menuitem]:nth-of-type(2)`);
            await win.waitFor("[data-testid=error-banner], [data-testid=success-banner]");
            assert.match(await win.text("[data-testid=library-banners]"), /0\.4\.0/);

            // Keys: the menu's "Delete version", then Tab from the dialog's safe button to Delete.
            await focusOn(win, `${row("0.4.0")} [data-testid=row-menu-button]`);
            win.key("Return");
            await waitFor(async () => (await focusedText(win)) === "Open folder", { what: "the menu's first item" });
            win.key("End");
            win.key("Return");
            await win.waitFor("[data-testid=confirm-dialog]");
            await waitFor(async () => (await focusedText(win)) === "Cancel", { what: "the dialog's Cancel" });
            win.key("Tab");
            await waitFor(async () => (await focusedText(win)) === "Delete", { what: "the dialog's Delete" });
            win.key("Return");
            await win.gone(row("0.4.0"), { timeout: 15_000 });
            assert.ok(!fs.existsSync(path.join(win.world.dataRoot, "versions/0.4.0")), "the folder stayed");
            await waitFor(async () => (await win.textOf("[data-testid=library-count]")) === "1 version downloaded", {
              what: "the summary of one install",
            });
          },
        );
      });
    },
  },
  {
    needs: [...LISTINGS, "launch_version", "game_exit"],
    name: "Library: a game that exits at once with code 3 is told with its code, from the row's Play by keys and the card's by pointer",
    async run(size) {
      const release = writeLargeRelease(2);
      await withRelease(release.root, async (server) => {
        await withWindow(
          {
            size,
            settings: { manifest_base_url: server.baseUrl, channel: "qa" },
            caFile: server.caFile,
            prepare: (root) => installMany(root, [largeVersion(1)]),
            env: { QH_GAME_CLIENT_EXIT: "3" },
          },
          async (win) => {
            const v = largeVersion(1);
            await win.waitFor(`${row(v)} [data-testid=row-play]`);
            await focusOn(win, `${row(v)} [data-testid=row-play]`);
            win.key("Return");
            await win.waitFor("[data-testid=error-banner]", { timeout: 15_000 });
            assert.match(await win.text("[data-testid=error-text]"), new RegExp(`^${v.replaceAll(".", "\\.")} stopped \\d+\\.\\d s after it started \\(exit code 3\\)$`));
            assert.equal(await actionOf(win, v), "Play");
            assert.equal(await focusedRow(win), v, "the focus left the row");
            await win.screenshot("library-early-exit");

            // The card's Play by pointer: the banner goes at the start and comes back with the code.
            await win.waitFor("[data-testid=last-played-play]");
            await win.mouseOn("[data-testid=last-played-play]");
            await waitFor(() => win.pageCalls("launch_version") === 2, { what: "the second launch" });
            await win.waitFor("[data-testid=error-banner]", { timeout: 15_000 });
            assert.match(await win.text("[data-testid=error-text]"), /\(exit code 3\)$/);
          },
        );
      });
    },
  },
  {
    needs: [...LISTINGS, "install_version"],
    name: "Library: a packaged install tells its package manifest's arrival, then its files, and goes from Done to Play with the focus kept",
    async run(size) {
      const files = 3000;
      const release = writePackagedRelease("5.0.0", files);
      // The package manifest stops for 3 s a third of the way in.
      const stall = ["--fault-path", "package.json", "--stall-after", String(Math.floor(release.packageBytes / 3)), "--stall-seconds", "3"];
      await withRelease(
        release.root,
        async (server) => {
          await withWindow(
            { size, settings: { manifest_base_url: server.baseUrl, channel: "qa" }, caFile: server.caFile },
            async (win) => {
              await win.waitFor(`${row("5.0.0")} [data-testid=row-download]`);
              // Every status text and every action label of the row, however short-lived.
              await win.script((sel) => {
                const seen = { status: [], action: [] };
                window.__qhRow = seen;
                const note = () => {
                  const r = document.querySelector(sel);
                  const s = r?.querySelector("[data-testid=install-status]")?.textContent.trim() ?? null;
                  const a = r?.querySelector("[data-testid=row-download], [data-testid=row-cancel], [data-testid=row-play]")?.textContent.trim() ?? null;
                  if (s !== null && seen.status.at(-1) !== s) seen.status.push(s);
                  if (a !== null && seen.action.at(-1) !== a) seen.action.push(a);
                };
                note();
                new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
              }, row("5.0.0"));
              await focusOn(win, `${row("5.0.0")} [data-testid=row-download]`);
              win.key("Return");
              await waitFor(async () => /^Fetching package manifest .+ \/ .+$/.test((await win.textOf(`${row("5.0.0")} [data-testid=install-status]`)) ?? ""), {
                timeout: 15_000,
                what: "the package manifest's progress",
              });
              assert.ok(await win.exists(`${row("5.0.0")} [data-testid=install-bar-fill]`), "no bar while the package manifest comes");
              await win.screenshot("library-fetching-manifest");
              await waitAction(win, "5.0.0", "Play", 60_000);
              assert.equal(await focusedRow(win), "5.0.0", "the focus left the row");
              const seen = await win.script(() => window.__qhRow);
              const at = (re) => seen.status.findIndex((t) => re.test(t));
              assert.equal(seen.status[0], "Queued", JSON.stringify(seen.status));
              assert.ok(at(/^Fetching package manifest/) > 0, JSON.stringify(seen.status));
              // The link step's count is drawn; which counts a busy machine lets the page draw varies.
              const linking = new RegExp(`^Extracting \\d+/${files + 1}$`);
              assert.ok(at(linking) > at(/^Fetching package manifest/), JSON.stringify(seen.status));
              assert.ok(at(/^Done$/) > at(linking), JSON.stringify(seen.status));
              assert.ok(seen.status.some((t) => /^Extracting [1-9]\d*\//.test(t)), `the link count never moved: ${JSON.stringify(seen.status)}`);
              // Done goes straight to Play: no Download in between.
              assert.deepEqual(seen.action, ["Download", "Cancel", "Play"]);
            },
          );
        },
        stall,
      );
    },
  },
];

tests.push({
  needs: [...LISTINGS, "install_version", "verify_version", "repair_version"],
  name: "Library: a damaged file of a zip install is named by Verify and mended by Repair files, by pointer and by keys",
  async run(size) {
    const release = writeRelease([{ version: "3.0.0", released_at: "2026-11-20T10:00:00Z", pad: 300 * 1024 }]);
    await withRelease(release.root, async (server) => {
      await withWindow(
        { size, settings: { manifest_base_url: server.baseUrl, channel: "qa" }, caFile: server.caFile },
        async (win) => {
          await win.mouseOn(`${row("3.0.0")} [data-testid=row-download]`);
          await waitAction(win, "3.0.0", "Play", 30_000);
          const pak = path.join(win.world.dataRoot, "versions/3.0.0/data.pak");
          const good = fs.readFileSync(pak);
          const chooseByPointer = async (label) => {
            await win.mouseOn(`${row("3.0.0")} [data-testid=row-menu-button]`);
            await win.waitFor(`${row("3.0.0")} [role=menu]`);
            const items = await win.script((sel) => [...document.querySelectorAll(sel)].map((i) => i.textContent.trim()), `${row("3.0.0")} [role=menuitem]`);
            await win.mouseOn(`${row("3.0.0")} [role=menuitem]:nth-of-type(${items.indexOf(label) + 1})`);
          };
          const chooseByKeys = async (label) => {
            await focusOn(win, `${row("3.0.0")} [data-testid=row-menu-button]`);
            win.key("Return");
            await waitFor(async () => (await focusedText(win)) === "Open folder", { what: "the menu's first item" });
            for (let i = 0; i < 5 && (await focusedText(win)) !== label; i++) {
              const before = await focusedText(win);
              win.key("Down");
              await waitFor(async () => (await focusedText(win)) !== before, { what: `the item after ${before}` });
            }
            assert.equal(await focusedText(win), label);
            win.key("Return");
          };

          for (const [way, choose] of [
            ["pointer", chooseByPointer],
            ["keys", chooseByKeys],
          ]) {
            fs.writeFileSync(pak, Buffer.concat([Buffer.from("damage"), good.subarray(6)]));
            await choose("Verify files");
            await waitFor(async () => /data\.pak \(sha256 mismatch/.test((await win.textOf("[data-testid=error-text]")) ?? ""), {
              what: `verify by ${way} to name data.pak`,
            });
            await choose("Repair files");
            await waitFor(async () => (await win.textOf("[data-testid=success-banner]")) === "Repaired 1 file(s) in 3.0.0", {
              timeout: 30_000,
              what: `the repair by ${way}`,
            });
            assert.ok(fs.readFileSync(pak).equals(good), `data.pak is not mended after the repair by ${way}`);
          }
        },
      );
    });
  },
});
