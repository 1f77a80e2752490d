// The page at the window's sizes as users see it: long texts wrap inside their row, nothing
// scrolls sideways, every Servers action stays in view, banners that come and go leave the
// controls where they were, small texts read at 4.5:1 at least, and every control shows one
// red focus ring.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/env.mjs";
import { drawn, keyMovesFocus, launcherBlock, rectOf } from "../lib/focus.mjs";
import { analyseControl, contrast, withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";
import { ANNOUNCED_ID, writeAnnouncement } from "../servers/announced.mjs";
import { discoveryDirOf, installVersion, loopbackProfile, stopLauncherServers } from "../servers/fixture.mjs";

const RED = [220, 38, 38];

// Sideways overflow of the document and of the screen's scroll box, in pixels.
const sideways = (win) =>
  win.script(() => {
    const box = document.querySelector("[data-testid=screen-scroll]");
    return Math.max(document.documentElement.scrollWidth - window.innerWidth, box.scrollWidth - box.clientWidth);
  });

// The contrast of an element's text colour against the background the window shows under it.
async function textContrast(win, css) {
  const el = await win.waitFor(css);
  const png = await win.controlPixels(el);
  assert.ok(png, `${css} is covered`);
  const bg = analyseControl(png).background;
  const back = [1, 3, 5].map((i) => Number.parseInt(bg.slice(i, i + 2), 16));
  const [r, g, b, a = 1] = (await win.script((sel) => getComputedStyle(document.querySelector(sel)).color, css))
    .match(/[\d.]+/g)
    .map(Number);
  const fore = [r, g, b].map((c, i) => c * a + back[i] * (1 - a));
  return contrast(fore, back);
}

async function assertReadable(win, cases) {
  const low = [];
  for (const [what, css] of cases) {
    const c = await textContrast(win, css);
    if (c < 4.5) low.push(`${what} (${css}): ${c.toFixed(2)}:1`);
  }
  assert.deepEqual(low, [], "small text below 4.5:1");
}

// Walks the focus with Tab from the top of the page and checks each control's ring: a 2 px
// solid outline in the theme's red, or, for a text field, its red border. Returns the walk.
async function walkFocusRings(win, maxSteps = 40) {
  await win.script(() => document.activeElement?.blur());
  const seen = [];
  const bad = [];
  let before = null;
  const key = (f) => `${f.id} ${[f.rect.left, f.rect.top, f.rect.width, f.rect.height].join(",")}`;
  for (let i = 0; i < maxSteps; i++) {
    // Out of the page (to the window itself): the walk has been round.
    const moved = await keyMovesFocus(win, "Tab", before, { mayLeave: true });
    if (moved === null) break;
    before = moved;
    const f = { ...moved, id: moved.walkName };
    if (seen.length && key(f) === key(seen[0])) break;
    seen.push(f);
    const ring = f.outline === "solid 2px rgb(220, 38, 38)";
    const border = /^rgba?\((2[0-9]{2}|1[89][0-9]), ([0-9]{1,2}), ([0-9]{1,2})/.test(f.border);
    if (!(ring || (f.field && border))) bad.push(`${f.id}: outline ${f.outline}, border ${f.border}`);
  }
  assert.deepEqual(bad, [], "controls without the red focus ring");
  assert.ok(seen.length >= 3, `the walk reached ${seen.length} controls`);
  return seen;
}

// The ring as drawn: a pixel of the window just left of the focused control is the ring's red.
async function ringDrawn(win, css) {
  await win.script((sel) => document.querySelector(sel).scrollIntoView({ block: "center" }), css);
  await win.script((sel) => document.querySelector(sel).focus(), css);
  // Keyboard focus: a Tab away and back makes the ring the keyboard's.
  win.key("shift+Tab");
  win.key("Tab");
  // The keys arrive, and the ring is drawn, a little later: look until it shows.
  let px;
  const red = async () => {
    const r = await rectOf(win, css);
    const shot = await win.screenshot("focus-ring");
    px = win.pixelAt(shot, r.left - 3, r.top + r.height / 2);
    return contrast(px, RED) < 1.3;
  };
  await waitFor(red, { timeout: 10_000, what: `the ring left of ${css}` }).catch(() => {});
  assert.ok(contrast(px, RED) < 1.3, `the pixel left of ${css} is ${px}, not the ring's red`);
}

export const tests = [
  {
    needs: ["get_config", "list_available", "list_installed", "get_data_size", "install_version", "check_launcher_update"],
    name: "Library: a failed download's digests wrap in the row, the update banner moves nothing, the marker keeps its red, rings and contrast",
    async run(size) {
      const release = writeRelease([
        { version: "1.0.0", released_at: "2026-11-20T10:00:00Z" },
        { version: "0.9.0", released_at: "2026-11-01T10:00:00Z" },
      ]);
      const manifestFile = path.join(release.root, "manifest.json");
      const m = JSON.parse(fs.readFileSync(manifestFile, "utf8"));
      // A digest that the download cannot match, and a launcher update of 69.8 MiB.
      m.versions[1].platforms["windows-x86_64"].sha256 = "0123456789abcdef".repeat(4);
      m.launcher = launcherBlock("0.8.0", 73_190_604);
      fs.writeFileSync(manifestFile, JSON.stringify(m));
      const server = await serveRelease(release.root);
      try {
        const world = {
          size,
          settings: { manifest_base_url: server.baseUrl, channel: "qa" },
          caFile: server.caFile,
          prepare: (root) => installVersion(root, "1.0.0"),
        };
        await withWindow(world, async (win) => {
          await win.waitFor(`${row("1.0.0")} [data-testid=row-play]`);
          await win.waitFor("[data-testid=update-banner]", { timeout: 10_000 });
          await drawn(win);
          // The title on one line, the detail whole.
          for (const t of ["update-title", "update-detail"]) {
            const lines = await win.script((id) => document.querySelector(`[data-testid=${id}]`).getClientRects().length, t);
            assert.equal(lines, 1, `${t} broke over ${lines} lines`);
          }
          assert.equal(await win.textOf("[data-testid=update-detail]"), "v0.7.0 → v0.8.0 · 69.8 MiB");
          await win.screenshot("fit-update-banner");
          const withBanner = await rectOf(win, row("1.0.0"));
          await win.click("[data-testid=update-banner] button");
          await win.gone("[data-testid=update-banner]");
          assert.deepEqual(await rectOf(win, row("1.0.0")), withBanner, "the banner moved the rows");

          // The installed row's marker under the pointer.
          const r = await rectOf(win, row("1.0.0"));
          win.pointAt(r.left + r.width / 3, r.top + r.height / 2);
          // Read once the pointer is there and the row's colour transition has ended.
          const markerNow = () =>
            win.script((sel) => {
              const el = document.querySelector(sel);
              const settled = el.getAnimations().length === 0;
              return { hover: el.matches(":hover"), settled, color: getComputedStyle(el).borderLeftColor };
            }, row("1.0.0"));
          let marker;
          await waitFor(async () => (marker = await markerNow()).hover && marker.settled, {
            timeout: 10_000,
            what: "the pointer over the row",
          }).catch(() => {});
          assert.equal(marker.hover, true, "the pointer is not over the row");
          assert.equal(marker.color, "rgba(239, 68, 68, 0.7)");
          win.pointAt(5, 5);

          await assertReadable(win, [
            ["row meta line", `${row("1.0.0")} [data-testid=row-meta]`],
            ["sidebar version", "[data-testid=sidebar-version]"],
            ["library summary", "[data-testid=library-summary]"],
          ]);

          await win.click(`${row("0.9.0")} [data-testid=row-download]`);
          const status = `${row("0.9.0")} [data-testid=install-status]`;
          await waitFor(async () => /^Failed: Integrity check failed: expected [0-9a-f]{64}, got [0-9a-f]{64}$/.test((await win.textOf(status)) ?? ""), {
            timeout: 20_000,
            what: "the integrity failure",
          });
          await drawn(win);
          assert.ok((await sideways(win)) <= 0, `the page scrolls sideways by ${await sideways(win)} px`);
          const [line, box] = [await rectOf(win, status), await rectOf(win, row("0.9.0"))];
          assert.ok(line.right <= box.right && line.left >= box.left, `the text runs out of its row: ${JSON.stringify({ line, box })}`);
          await win.screenshot("fit-integrity-failure");

          const walk = await walkFocusRings(win);
          assert.ok(walk.some((f) => f.id.startsWith("button:row-play")), walk.map((f) => f.id).join(", "));
          await ringDrawn(win, `${row("1.0.0")} [data-testid=row-play]`);
        });
      } finally {
        await server.stop();
      }
    },
  },
  {
    needs: ["get_config", "list_server_profiles", "save_server_profile", "start_dedicated_server", "list_dedicated_servers"],
    name: "Servers: every action in view with nothing sideways, and the success banner leaves Start where it was",
    async run(size) {
      const profile = loopbackProfile({ name: "A profile whose name needs two lines in a narrow window" });
      // An announced server whose name is one unbroken word of 200 characters.
      const longName = `Harbor-${"0123456789".repeat(20)}`.slice(0, 200);
      const world = {
        size,
        settings: { manifest_base_url: "https://127.0.0.1:9/", server_profiles: [profile] },
        prepare: (root) => {
          installVersion(root, "1.2.0");
          writeAnnouncement(discoveryDirOf(root), { name: longName });
        },
      };
      await withWindow(world, async (win) => {
        try {
          await win.open("/servers");
          await win.waitFor("[data-testid=profile-start]");
          await win.click("[data-testid=profile-start]");
          // The server's row is in; the success banner still shows for its 3.5 s.
          await win.waitFor("[data-testid=server-kill]", { timeout: 15_000 });
          await win.waitFor(`[data-testid=server-row][data-server-id="${ANNOUNCED_ID}"]`);
          await win.screenshot("fit-servers");
          assert.ok((await sideways(win)) <= 0, `the screen scrolls sideways by ${await sideways(win)} px`);
          const hidden = await win.script(() => {
            const out = [];
            for (const t of ["server-broadcast", "server-stop", "server-kill", "profile-start", "profile-edit", "profile-delete"]) {
              const el = document.querySelector(`[data-testid=${t}]`);
              el.scrollIntoView({ block: "center" });
              const r = el.getBoundingClientRect();
              const box = el.closest("table").parentElement;
              const fits = r.right <= box.getBoundingClientRect().right && r.right <= window.innerWidth && box.scrollWidth <= box.clientWidth;
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              if (!fits || hit !== el) out.push(`${t} at ${Math.round(r.left)}..${Math.round(r.right)} of ${window.innerWidth}`);
            }
            return out;
          });
          assert.deepEqual(hidden, [], "actions out of view");
          // The narrow window stacks the less needed columns under the name; the wide one has them as columns.
          const stacked = await win.script(() => getComputedStyle(document.querySelector("[data-testid=server-stacked]")).display !== "none");
          assert.equal(stacked, size.width < 768);
          // Measured after the checks above scrolled the actions into view.
          const start = await rectOf(win, "[data-testid=profile-start]");
          assert.ok(await win.exists("[data-testid=success-banner]"), "the success banner went too soon to measure");
          await win.gone("[data-testid=success-banner]", { timeout: 30_000 });
          assert.deepEqual(await rectOf(win, "[data-testid=profile-start]"), start, "the banner's going moved Start");

          await win.click("[data-testid=profile-edit]");
          await win.waitFor("[data-testid=profile-editor]");
          await assertReadable(win, [["editor caption", "[data-testid=profile-editor] label span"]]);
        } finally {
          await stopLauncherServers(win.world.dataRoot);
        }
      });
    },
  },
  {
    needs: ["get_config", "get_paths", "create_diagnostics_bundle"],
    name: "Settings: the small texts read at 4.5:1, every control shows the red ring, the bundle's path selects and its folder opens",
    async run(size) {
      await withWindow({ size }, async (win) => {
        await win.open("/settings");
        await win.waitHeading("Settings");
        await win.waitFor("[data-testid=versions-dir]");
        await assertReadable(win, [
          ["Open logs folder", "[data-testid=open-logs]"],
          ["Create diagnostics bundle", "[data-testid=create-diagnostics]"],
          ["Steam hint", "[data-testid=steam-hint]"],
        ]);
        const walk = await walkFocusRings(win);
        for (const id of ["a:Library", "input:manifest-url", "button:channel", "button:open-logs"])
          assert.ok(walk.some((f) => f.id.startsWith(id)), `${id} not reached: ${walk.map((f) => f.id).join(", ")}`);
        await ringDrawn(win, "[data-testid=open-logs]");

        // The bundle's path can be selected with the mouse, and its folder opened.
        await win.click("[data-testid=create-diagnostics]");
        const bundle = await win.text("[data-testid=diagnostics-path]");
        await win.mouseOn("[data-testid=diagnostics-path]", 1, { repeat: 3 });
        // The clicks reach the page a little after xdotool returns.
        let selected;
        await waitFor(async () => (selected = await win.script(() => window.getSelection().toString().trim())) === bundle, {
          timeout: 10_000,
          what: "the path selected",
        }).catch(() => {});
        assert.equal(selected, bundle, "the path could not be selected");
        await win.screenshot("fit-diagnostics-selected");
        await win.click("[data-testid=diagnostics-open]");
        await waitFor(() => fs.existsSync(win.world.openerLog) && fs.readFileSync(win.world.openerLog, "utf8").includes(path.dirname(bundle)), {
          what: "the bundle's folder opened",
        });
        assert.deepEqual(fs.readFileSync(win.world.openerLog, "utf8").trim().split("\n"), [path.dirname(bundle)]);
      });
    },
  },
];
