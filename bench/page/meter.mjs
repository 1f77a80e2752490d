// Page-side meters of the window benchmarks, and the web process's memory.
import fs from "node:fs";

// Runs in the page: every animation frame notes the gap since the one before (a script that
// holds the page shows as one long gap), when the first row is there, and when the row that
// `jumpTo` waits for is.
export function installFrameMeter() {
  const m = { longestGap: 0, last: performance.now(), long: [] };
  window.__qhMeter = m;
  addEventListener("pointerdown", () => (m.clickAt ??= performance.now()), { capture: true });
  const tick = () => {
    const t = performance.now();
    const gap = t - m.last;
    m.longestGap = Math.max(m.longestGap, gap);
    if (gap > 50) m.long.push(Math.round(gap));
    m.last = t;
    if (m.firstRowAt === undefined && document.querySelector("[data-testid=version-row]")) m.firstRowAt = t;
    if (m.lastWanted !== undefined && m.lastRowAt === undefined && document.querySelector(m.lastWanted)) m.lastRowAt = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// Moves the screen's scroller to its end at once, as a drag of the scroll bar does; the frame
// meter then notes when `css` is first there.
export function jumpTo(css) {
  const m = window.__qhMeter;
  m.lastWanted = css;
  m.jumpAt = performance.now();
  const sc = document.querySelector("[data-testid=screen-scroll]");
  sc.scrollTop = sc.scrollHeight;
}

export function resetFrameMeter() {
  window.__qhMeter.longestGap = 0;
  window.__qhMeter.long = [];
  window.__qhMeter.last = performance.now();
}

export function readFrameMeter() {
  const { longestGap, clickAt, firstRowAt, jumpAt, lastRowAt, long } = window.__qhMeter;
  return { longestGap, clickAt, firstRowAt, jumpAt, lastRowAt, long };
}

// The resident memory (now and at its peak) of the web process that serves this world: the
// one whose environment names its data home.
export function webProcessMemory(dataHome) {
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("WebKitWebProcess")) continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) continue;
      const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
      const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? NaN);
      return { web_rss_mib: Math.round(kib("VmRSS") / 1024), web_peak_rss_mib: Math.round(kib("VmHWM") / 1024) };
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return { web_rss_mib: null, web_peak_rss_mib: null };
}
