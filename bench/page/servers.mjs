#!/usr/bin/env node
// The Servers screen in the launcher's own window at real sizes (WebKitGTK under Xvfb):
//   announced  5,000 servers in the discovery folder, half answering from one process on
//              many ports: time to the first rows, the page's longest script pause while
//              the rows come and over the refreshes after, when every answering server has
//              answered, and the web process's peak memory;
//   discovery  30,000 discovery files appearing at once while the screen is shown: the
//              longest pause and the time until all are listed.
// Usage: node bench/page/servers.mjs [announced|discovery] [--count N] [--quick]
// (--quick: 500 servers and 2,000 files, a check that the benchmark still runs).
// Prints one JSON line per case. Needs build/bin/quillhaven-launcher, WebKitWebDriver, Xvfb.
import fs from "node:fs";
import path from "node:path";
import { UNREACHABLE_URL } from "../../tests/e2e/lib/bridge.mjs";
import { sleep, waitFor } from "../../tests/e2e/lib/env.mjs";
import { withWindow } from "../../tests/e2e/lib/window.mjs";
import { startStatusFleet, sweepServersScreen, writeAnnouncements } from "../../tests/e2e/servers/announced.mjs";
import { discoveryDirOf } from "../../tests/e2e/servers/fixture.mjs";

const args = process.argv.slice(2);
const only = args.find((a) => !a.startsWith("--"));
const countArg = args.includes("--count") ? Number(args[args.indexOf("--count") + 1]) : null;
const quick = args.includes("--quick");
const REFRESH_WATCH_MS = 10_000;

// In the page: a timer chain whose longest gap is the longest time the page's script held
// the thread, and the time the first server row and the full count appeared.
function installProbe(expected) {
  const probe = { longest: 0, start: performance.now(), firstRow: null, counted: null, stop: false };
  window.__probe = probe;
  let last = performance.now();
  const turn = () => {
    const now = performance.now();
    probe.longest = Math.max(probe.longest, now - last);
    last = now;
    if (probe.firstRow === null && document.querySelector("[data-testid=server-row]")) probe.firstRow = now - probe.start;
    if (probe.counted === null && document.querySelector("[data-testid=servers-counts]")?.textContent.startsWith(`${expected} running`))
      probe.counted = now - probe.start;
    if (!probe.stop) setTimeout(turn, 0);
  };
  setTimeout(turn, 0);
}
const readProbe = (win) => win.script(() => ({ ...window.__probe }));
const resetLongest = (win) => win.script(() => (window.__probe.longest = 0));

// Peak resident memory of the window's web process (ours: found by the runtime folder
// the window was given).
function webProcessPeakKiB(world) {
  const marker = `XDG_RUNTIME_DIR=${path.join(world.base, "run")}`;
  let peak = null;
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(marker)) continue;
      const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      if (hwm) peak = Math.max(peak ?? 0, Number(hwm[1]));
    } catch {
      // a process that ended meanwhile
    }
  }
  return peak;
}

async function toServers(win, count) {
  await win.script(installProbe, count);
  await win.click("aside nav a[href='/servers']");
  await win.waitHeading("Dedicated Servers");
}

async function announced(count) {
  const answering = Array.from({ length: Math.floor(count / 2) }, (_, k) => 2 * k);
  const fleet = await startStatusFleet(answering);
  const firstAnswer = new Map();
  try {
    return await withWindow(
      {
        settings: { manifest_base_url: UNREACHABLE_URL },
        prepare: (root) => writeAnnouncements(discoveryDirOf(root), count, fleet.ports),
      },
      async (win) => {
        const started = Date.now();
        fleet.onRequest = (i) => firstAnswer.has(i) || firstAnswer.set(i, Date.now() - started);
        await toServers(win, count);
        await waitFor(async () => (await readProbe(win)).counted !== null, { timeout: 120_000, what: "the rows" });
        const atRows = await readProbe(win);
        await waitFor(() => firstAnswer.size === answering.length, { timeout: 120_000, interval: 100, what: "every answer" });
        const allAnswered = Math.max(...firstAnswer.values());
        await resetLongest(win);
        await sleep(REFRESH_WATCH_MS);
        const refreshes = await readProbe(win);
        await win.driver.manage().setTimeouts({ script: 600_000 });
        const swept = await win.driver.executeAsyncScript(`(${sweepServersScreen}).apply(null, arguments)`);
        const shown = Object.keys(swept.chips ?? {}).length;
        return {
          case: "announced",
          servers: count,
          answering: answering.length,
          first_row_ms: Math.round(atRows.firstRow),
          all_rows_counted_ms: Math.round(atRows.counted),
          longest_pause_until_rows_ms: Math.round(atRows.longest),
          every_answering_server_answered_ms: allAnswered,
          longest_pause_over_refreshes_ms: Math.round(refreshes.longest),
          refresh_watch_ms: REFRESH_WATCH_MS,
          answering_servers_shown_with_players: shown,
          web_process_peak_mib: Math.round((webProcessPeakKiB(win.world) ?? 0) / 1024),
        };
      },
    );
  } finally {
    await fleet.close();
  }
}

async function discovery(count) {
  return withWindow({ settings: { manifest_base_url: UNREACHABLE_URL } }, async (win) => {
    const dir = discoveryDirOf(win.world.dataRoot);
    const staging = path.join(win.world.base, "announce-staging");
    writeAnnouncements(staging, count);
    await toServers(win, count);
    await waitFor(async () => (await win.textOf("[data-testid=servers-counts]")) === "0 running · 0 profiles", { what: "the empty screen" });
    await resetLongest(win);
    await win.script(() => (window.__probe.start = performance.now()));
    // Renamed in, so that the files appear within a moment and whole.
    const names = fs.readdirSync(staging);
    for (const name of names) fs.renameSync(path.join(staging, name), path.join(dir, name));
    await waitFor(async () => (await readProbe(win)).counted !== null, { timeout: 300_000, interval: 200, what: "all listed" });
    const atRows = await readProbe(win);
    await resetLongest(win);
    await sleep(REFRESH_WATCH_MS);
    const after = await readProbe(win);
    return {
      case: "discovery",
      files: count,
      all_listed_ms: Math.round(atRows.counted),
      longest_pause_until_listed_ms: Math.round(atRows.longest),
      longest_pause_over_refreshes_ms: Math.round(after.longest),
      refresh_watch_ms: REFRESH_WATCH_MS,
      web_process_peak_mib: Math.round((webProcessPeakKiB(win.world) ?? 0) / 1024),
    };
  });
}

const cases = {
  announced: () => announced(countArg ?? (quick ? 500 : 5_000)),
  discovery: () => discovery(countArg ?? (quick ? 2_000 : 30_000)),
};
for (const [name, run] of Object.entries(cases)) {
  if (only && only !== name) continue;
  console.log(JSON.stringify(await run()));
}
