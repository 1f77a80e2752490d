// The page keeps still and reads: release notes wrap inside their panel, the Library's
// banners leave the rows where they are, the toast leaves the update banner's button free,
// the docked banner keeps to the content's width, and the small grey texts read at 4.5:1
// on the pixels the window draws.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/env.mjs";
import { drawn, launcherBlock, rectOf } from "../lib/focus.mjs";
import { analyseControl, coveredButtons, withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";
import { installVersion, loopbackProfile, stopLauncherServers } from "../servers/fixture.mjs";

const WIDE = { width: 1600, height: 1000 };
const SIZES = [{ width: 960, height: 640 }, { width: 720, height: 480 }, WIDE];

const rowRects = (win) =>
  win.script(() =>
    [...document.querySelectorAll("[data-testid=version-row]")].map((el) => {
      const r = el.getBoundingClientRect();
      return { version: el.getAttribute("data-version"), top: r.top, left: r.left, width: r.width };
    }),
  );


// Sideways overflow of the screen's scroll box, of the document and of the notes' panel.
const sideways = (win) =>
  win.script(() => {
    const box = document.querySelector("[data-testid=screen-scroll]");
    const notes = document.querySelector("[data-testid=release-notes]");
    return {
      screen: box.scrollWidth - box.clientWidth,
      document: document.documentElement.scrollWidth - window.innerWidth,
      notes: notes.scrollWidth - notes.clientWidth,
      panel: notes.parentElement.scrollWidth - notes.parentElement.clientWidth,
    };
  });

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// The text's contrast as the window draws it: its strongest colour against the most common
// one of its box. Null when the element does not show at this size.
async function drawnContrast(win, css, minPixels) {
  const els = await win.$$(css);
  if (els.length === 0 || !(await els[0].isDisplayed())) return null;
  const png = await win.controlPixels(els[0]);
  assert.ok(png, `${css} is covered`);
  return analyseControl(png, { minPixels });
}

// The elements of `cases` ([what, css, { wideOnly, minPixels }]) that read below 4.5:1; those
// shown only in a wide window may be absent from a narrow one. A lone glyph in a small box
// (the kick "×") has few pixels of any one shade: its strongest pixel counts.
async function drawnUnreadable(win, cases) {
  const low = [];
  const measured = [];
  for (const [what, css, { wideOnly = false, minPixels = 3 } = {}] of cases) {
    win.pointAt(2, win.size.height - 2);
    const a = await drawnContrast(win, css, minPixels);
    if (a === null) {
      if (!(wideOnly && win.size.width < 768)) low.push(`${what} (${css}) is not shown`);
      continue;
    }
    measured.push(`${what} ${a.contrast.toFixed(2)}`);
    if (a.contrast < 4.5) low.push(`${what} (${css}): ${a.strongest} on ${a.background}, ${a.contrast.toFixed(2)}:1`);
  }
  console.log(`    ${win.size.width}x${win.size.height} as drawn: ${measured.join(", ")}`);
  return low;
}

const LONG_WORD = `crash-${"0123456789abcdef".repeat(15)}`.slice(0, 240);

export const tests = [
  {
    needs: ["get_config", "list_available", "list_installed", "get_data_size", "verify_version", "delete_version", "check_launcher_update"],
    sizes: SIZES,
    name: "Library: notes wrap in their panel, the verify banners move no rows, the toast leaves Update now free, the banner keeps to the content",
    async run(size) {
      const notes = ["# Fixes", LONG_WORD, `- ${LONG_WORD}`, `## ${LONG_WORD}`, `/opt/${LONG_WORD}/bin`].join("\n");
      const release = writeRelease([
        { version: "1.0.0", released_at: "2026-11-20T10:00:00Z", notes },
        { version: "0.9.0", released_at: "2026-11-01T10:00:00Z" },
      ]);
      const manifestFile = path.join(release.root, "manifest.json");
      const m = JSON.parse(fs.readFileSync(manifestFile, "utf8"));
      m.launcher = launcherBlock("0.8.0", 73_190_604);
      fs.writeFileSync(manifestFile, JSON.stringify(m));
      const server = await serveRelease(release.root);
      try {
        const world = {
          size,
          settings: { manifest_base_url: server.baseUrl, channel: "qa" },
          caFile: server.caFile,
          prepare: (root) => {
            installVersion(root, "1.0.0");
            installVersion(root, "0.9.0");
          },
        };
        await withWindow(world, async (win) => {
          await win.waitFor(`${row("0.9.0")} [data-testid=row-play]`);
          await win.waitFor("[data-testid=update-banner]", { timeout: 10_000 });
          // Each check is noted and the walk goes on, so that one run names every fault.
          const faults = [];
          const check = (ok, what) => {
            if (!ok) faults.push(what);
          };

          // A line of 240 characters without a break wraps inside the notes' panel.
          await win.mouseOn(`${row("1.0.0")} [data-testid=notes-toggle]`);
          await win.waitFor("[data-testid=release-notes]");
          await drawn(win);
          const over = await sideways(win);
          await win.screenshot("page-long-notes");
          check(Object.values(over).every((v) => v <= 0), `the notes scroll sideways: ${JSON.stringify(over)}`);
          const [panel, rowBox] = [await rectOf(win, "[data-testid=release-notes]"), await rectOf(win, row("1.0.0"))];
          check(panel.right <= rowBox.right, `the notes run out of their row: ${JSON.stringify({ panel, rowBox })}`);
          await win.mouseOn(`${row("1.0.0")} [data-testid=notes-toggle]`);
          await win.gone("[data-testid=release-notes]");

          // The docked update banner keeps within the content's width.
          const [banner, content] = [await rectOf(win, "[data-testid=update-banner]"), await rectOf(win, "[data-testid=screen-scroll] > *")];
          check(
            banner.left >= content.left && banner.right <= content.right,
            `the banner runs ${Math.round(banner.right - content.right)} px past the content (${JSON.stringify({ banner, content })})`,
          );

          // The green banner of a verify leaves every row where it was.
          const before = await rowRects(win);
          const verify = async (version) => {
            await win.mouseOn(`${row(version)} [data-testid=row-menu-button]`);
            await win.mouseOn(`${row(version)} [role=menu] [role=menuitem]:nth-of-type(2)`);
          };
          await verify("1.0.0");
          await waitFor(async () => (await win.textOf("[data-testid=success-banner]")) === "1.0.0 verified (2 files checked)", {
            what: "the verify banner",
          });
          await drawn(win);
          await win.screenshot("page-verify-banner");
          const afterGreen = await rowRects(win);
          check(JSON.stringify(afterGreen) === JSON.stringify(before), `the green banner moved the rows: ${JSON.stringify({ before, afterGreen })}`);

          // So does the red one of a damaged version.
          fs.rmSync(path.join(win.world.dataRoot, "versions/0.9.0/bin/quillhaven-client"));
          await verify("0.9.0");
          await waitFor(async () => /^0\.9\.0 has 1 issue\(s\): /.test((await win.textOf("[data-testid=error-banner]")) ?? ""), {
            what: "the failure banner",
          });
          await drawn(win);
          await win.screenshot("page-failure-banner");
          const afterRed = await rowRects(win);
          check(JSON.stringify(afterRed) === JSON.stringify(before), `the red banner moved the rows: ${JSON.stringify({ before, afterRed })}`);

          faults.push(...(await drawnUnreadable(win, [['the update banner\'s "Later"', "[data-testid=update-banner] button"]])));

          // The toast of a delete leaves "Update now" free.
          await win.mouseOn(`${row("0.9.0")} [data-testid=row-menu-button]`);
          await win.mouseOn(`${row("0.9.0")} [role=menu] [role=menuitem]:last-of-type`);
          await win.mouseOn("[data-testid=confirm-ok]");
          await win.waitFor("[data-testid=toast]");
          const [toast, update] = [
            await rectOf(win, "[data-testid=toast]"),
            await rectOf(win, "[data-testid=update-banner] button:last-of-type"),
          ];
          await win.screenshot("page-toast");
          check(!overlap(toast, update), `the toast covers Update now: ${JSON.stringify({ toast, update })}`);
          assert.deepEqual(faults, []);
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "list_server_profiles", "start_dedicated_server", "list_dedicated_servers", "query_dedicated_server"],
    name: "Servers: the counts, grey cells, headings, players caption, kick and the editor's counters and close read at 4.5:1 as drawn",
    async run(size) {
      const profile = loopbackProfile();
      const world = {
        size,
        settings: { manifest_base_url: "https://127.0.0.1:9/", server_profiles: [profile] },
        prepare: (root) => installVersion(root, "1.2.0"),
        env: { QH_SERVER_PLAYERS: "2" },
      };
      await withWindow(world, async (win) => {
        try {
          await win.open("/servers");
          await win.click("[data-testid=profile-start]");
          await win.waitFor("[data-testid=player-kick]", { timeout: 20_000 });
          await win.gone("[data-testid=success-banner]", { timeout: 30_000 });
          await win.screenshot("page-servers-contrast");
          const low = await drawnUnreadable(win, [
            ["counts line", "[data-testid=servers-counts]"],
            ["RUNNING heading", "[data-testid=running-section] h2"],
            ["PROFILES heading", "[data-testid=profiles-section] h2"],
            ["Phase cell", "[data-testid=server-phase]", { wideOnly: true }],
            ["PID cell", "[data-testid=server-row] td:nth-child(6)", { wideOnly: true }],
            ["Bind cell", "[data-testid=profile-row] td:nth-child(3)", { wideOnly: true }],
            ["players caption", "[data-testid=player-caption]"],
            ["kick ×", "[data-testid=player-kick]", { minPixels: 1 }],
          ]);
          await win.click("[data-testid=new-profile]");
          await win.waitFor("[data-testid=profile-editor]");
          await win.script(() => document.activeElement?.blur());
          low.push(
            ...(await drawnUnreadable(win, [
              ["editor counter", "[data-testid=profile-server-name-count]"],
              ["editor close ×", "[data-testid=profile-editor] button[aria-label=Close]"],
            ])),
          );
          assert.deepEqual(low, [], "texts below 4.5:1 as drawn");
        } finally {
          await stopLauncherServers(win.world.dataRoot);
        }
      });
    },
  },
  {
    needs: ["get_config", "get_paths", "get_data_size"],
    name: "Settings and About: the uninstall link, the uninstall dialog's data size and the About subtitle read at 4.5:1 as drawn",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.open("/settings");
        await win.waitHeading("Settings");
        const low = await drawnUnreadable(win, [['"Uninstall Quillhaven Launcher"', "[data-testid=uninstall-open]"]]);
        // The dialog's size of the data, beside its check box.
        await win.mouseOn("[data-testid=uninstall-open]");
        await win.waitFor("[data-testid=data-size]", { timeout: 10_000 });
        low.push(...(await drawnUnreadable(win, [['"(… of game files)"', "[data-testid=data-size]"]])));
        win.key("Escape");
        await win.gone("[data-testid=uninstall-overlay]");
        await win.open("/about");
        await win.waitHeading("About");
        low.push(...(await drawnUnreadable(win, [["About subtitle", "main h1 + div"]])));
        assert.deepEqual(low, [], "texts below 4.5:1 as drawn");
      });
    },
  },
  {
    needs: ["get_config", "list_available", "list_installed", "verify_version", "launch_version"],
    sizes: [{ width: 720, height: 480 }],
    name: "Library: the red verify banner covers no control; the bottom row's Play and More actions answer the mouse and the keys under it",
    async run(size) {
      const versions = ["1.0.5", "1.0.4", "1.0.3", "1.0.2", "1.0.1", "1.0.0"];
      const release = writeRelease(versions.map((version, i) => ({ version, released_at: `2026-11-${20 - i}T10:00:00Z` })));
      const server = await serveRelease(release.root);
      try {
        const world = {
          size,
          settings: { manifest_base_url: server.baseUrl, channel: "qa" },
          caFile: server.caFile,
          prepare: (root) => versions.forEach((v) => installVersion(root, v)),
        };
        await withWindow(world, async (win) => {
          await win.waitFor(`${row(versions[0])} [data-testid=row-play]`);
          const order = await win.script(() => [...document.querySelectorAll("[data-testid=version-row]")].map((r) => r.getAttribute("data-version")));
          assert.equal(order.length, versions.length, order.join(", "));
          const [above, last] = order.slice(-2);
          const toBottom = () =>
            win.script(() => {
              const s = document.querySelector("[data-testid=screen-scroll]");
              s.scrollTop = s.scrollHeight;
            });
          fs.rmSync(path.join(win.world.dataRoot, `versions/${last}/bin/quillhaven-client`));
          await toBottom();
          await win.mouseOn(`${row(last)} [data-testid=row-menu-button]`);
          // The bottom row's menu, opening past the view's foot, is brought into the view whole.
          await waitFor(
            () =>
              win.script((sel) => {
                const menu = document.querySelector(sel).getBoundingClientRect();
                return menu.bottom <= document.querySelector("[data-testid=screen-scroll]").getBoundingClientRect().bottom;
              }, `${row(last)} [role=menu]`),
            { what: "the whole menu in view" },
          );
          await win.mouseOn(`${row(last)} [role=menu] [role=menuitem]:nth-of-type(2)`);
          await waitFor(async () => /has 1 issue\(s\): /.test((await win.textOf("[data-testid=error-banner]")) ?? ""), {
            what: "the failure banner",
          });
          // Nothing lies over a control, wherever the list stands.
          for (const [where, to] of [["top", 0], ["middle", 0.5], ["foot", 1]]) {
            await win.script((f) => {
              const s = document.querySelector("[data-testid=screen-scroll]");
              s.scrollTop = (s.scrollHeight - s.clientHeight) * f;
            }, to);
            await drawn(win);
            await win.screenshot(`page-red-banner-${where}`);
            assert.deepEqual(await coveredButtons(win), [], `with the list at its ${where}`);
          }

          // The mouse at the centre of "More actions" opens the menu; Escape closes it and the
          // focus stays on the button, where Enter opens it again.
          await win.mouseOn(`${row(last)} [data-testid=row-menu-button]`);
          await win.waitFor(`${row(last)} [role=menu]`);
          win.key("Escape");
          await win.gone(`${row(last)} [role=menu]`);
          await waitFor(
            () => win.script((sel) => document.activeElement === document.querySelector(sel), `${row(last)} [data-testid=row-menu-button]`),
            { what: "the focus back on More actions" },
          );
          win.key("Return");
          await win.waitFor(`${row(last)} [role=menu]`);
          win.key("Escape");
          await win.gone(`${row(last)} [role=menu]`);

          // Play of the row above, by the mouse at its centre and by Enter, starts the game.
          const launches = () => win.pageCalls("launch_version");
          await win.mouseOn(`${row(above)} [data-testid=row-play]`);
          await waitFor(async () => launches() === 1, { what: "Play by the mouse" });
          await win.script((sel) => document.querySelector(sel).focus(), `${row(last)} [data-testid=row-menu-button]`);
          win.key("shift+Tab");
          await waitFor(
            () => win.script((sel) => document.activeElement === document.querySelector(sel), `${row(last)} [data-testid=row-play]`),
            { what: "the focus on the bottom row's Play" },
          );
          assert.deepEqual(await coveredButtons(win), []);
          win.key("Return");
          await waitFor(async () => launches() === 2, { what: "Play by Enter" });
        });
      } finally {
        await server.stop();
      }
    },
  },
];
