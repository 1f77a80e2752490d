#!/usr/bin/env node
// The Library in the launcher's own window at a real catalog's size: time from the click on
// "Library" to its first row, and from a jump to the list's end to its last row; the longest pause of the page's script (the
// longest gap between two animation frames) while the rows arrive, while the list is scrolled
// by 60 wheel notches and over two 10 s refreshes, and the web process's memory.
// Usage: node bench/page/library.mjs [--versions 1000] [--installed 200] [--unlisted 0]
import fs from "node:fs";
import { sleep, waitFor } from "../../tests/e2e/lib/env.mjs";
import { withWindow } from "../../tests/e2e/lib/window.mjs";
import { serveRelease } from "../../tests/e2e/library/fixture.mjs";
import { installMany, largeVersion, writeLargeRelease } from "../../tests/e2e/library/large.mjs";
import { installFrameMeter, jumpTo, readFrameMeter, resetFrameMeter, webProcessMemory } from "./meter.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const count = arg("versions", 1000);
const installed = arg("installed", 200);
// Installs the listing does not name, on top of those it does.
const unlisted = arg("unlisted", 0);

const release = writeLargeRelease(count);
const server = await serveRelease(release.root);
const listedInstalls = Array.from({ length: installed }, (_, k) => largeVersion(Math.floor((k * count) / installed)));
const otherInstalls = Array.from({ length: unlisted }, (_, k) => `0.0.${k}`);
const results = {};
try {
  await withWindow(
    {
      size: { width: 960, height: 640 },
      settings: { manifest_base_url: server.baseUrl, channel: "qa" },
      caFile: server.caFile,
      prepare: (root) => installMany(root, [...listedInstalls, ...otherInstalls]),
    },
    async (win) => {
      await win.open("/settings");
      await win.waitHeading("Settings");
      await win.script(installFrameMeter);

      // Rows: from the click on "Library" to the first row, then a jump to the list's end.
      await win.mouseOn('aside nav a[href="/"]');
      await waitFor(async () => (await win.script(() => window.__qhMeter.firstRowAt)) != null, {
        timeout: 120_000,
        interval: 100,
        what: "the first row",
      });
      await sleep(1_000);
      const arrive = await win.script(readFrameMeter);
      results.first_row_ms = Math.round(arrive.firstRowAt - arrive.clickAt);
      results.longest_pause_rows_ms = Math.round(arrive.longestGap);
      if (process.env.BENCH_VERBOSE) console.error("rows: pauses over 50 ms", arrive.long);

      await win.script(resetFrameMeter);
      // The list's end is drawn once no space stands for rows below the drawn ones.
      await win.script(jumpTo, '[data-testid=rows-below][style*="height: 0px"]');
      await waitFor(async () => (await win.script(() => window.__qhMeter.lastRowAt)) != null, {
        timeout: 60_000,
        interval: 100,
        what: "the last rows",
      });
      results.last_row = await win.script(() => [...document.querySelectorAll("[data-testid=version-row]")].at(-1)?.getAttribute("data-version"));
      await sleep(500);
      const end = await win.script(readFrameMeter);
      results.last_row_after_jump_ms = Math.round(end.lastRowAt - end.jumpAt);
      results.longest_pause_jump_ms = Math.round(end.longestGap);
      await win.script(() => (document.querySelector("[data-testid=screen-scroll]").scrollTop = 0));
      await sleep(500);

      // Scroll: 60 wheel notches over the list.
      await win.script(resetFrameMeter);
      const box = await (await win.$("[data-testid=version-list]")).getRect();
      win.mouse(5, box.x + box.width / 2, 320, { repeat: 60 });
      await sleep(500);
      const scrolled = await win.script(readFrameMeter);
      results.scrolled_px = Math.round(await win.script(() => document.querySelector("[data-testid=screen-scroll]").scrollTop));
      results.longest_pause_scroll_ms = Math.round(scrolled.longestGap);
      if (process.env.BENCH_VERBOSE) console.error("scroll: pauses over 50 ms", scrolled.long);

      // Refresh: two 10 s cycles while the window stands still.
      const calls = win.pageCalls("list_available");
      await win.script(resetFrameMeter);
      await waitFor(() => win.pageCalls("list_available") >= calls + 2, { timeout: 30_000, interval: 250, what: "two refreshes" });
      await sleep(1_500);
      results.longest_pause_refresh_ms = Math.round((await win.script(readFrameMeter)).longestGap);

      Object.assign(results, webProcessMemory(win.world.env.XDG_DATA_HOME));
    },
  );
} finally {
  await server.stop();
}
const line = { bench: "page.library", versions: count, installed, unlisted, ...results };
console.log(JSON.stringify(line));
if (process.env.BENCH_OUT) fs.appendFileSync(process.env.BENCH_OUT, `${JSON.stringify(line)}\n`);
