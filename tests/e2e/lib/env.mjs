// Paths and shared helpers of the browser tests.
import { createRequire } from "node:module";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
// QH_UI_BRIDGE points the tests at another build of the bridge (for example a debug build).
export const bridgeBin = process.env.QH_UI_BRIDGE || path.join(repoRoot, "build/bin/quillhaven-ui-bridge");
export const artifactsDir = path.join(repoRoot, "test-artifacts");
export const chromiumPath = "/usr/bin/chromium";

// playwright-core is one of the page's dev packages.
export const { chromium } = createRequire(path.join(repoRoot, "ui/package.json"))("playwright-core");

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qh-e2e-${prefix}-`));
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function waitFor(predicate, { timeout = 15_000, interval = 25, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// The page's drop-downs (components/Select.tsx) through a Playwright page: the box is a
// button carrying the value, its list a listbox of options carrying theirs.
export async function chooseOption(page, css, value) {
  await page.click(css);
  await page.click(`[role=listbox] [role=option][data-value="${value}"]`);
}
export const choiceValue = (page, css) => page.$eval(css, (el) => el.value);
export async function choiceOptions(page, css) {
  await page.click(css);
  const values = await page.$$eval("[role=listbox] [role=option]", (o) => o.map((x) => x.getAttribute("data-value")));
  await page.keyboard.press("Escape");
  return values;
}

// The launcher's automatic server ports: a launcher of a neighbouring test takes them at any
// moment, so a port of a test's own never comes from there.
export const SERVER_POOL = { first: 42069, last: 42199 };

// The ports the kernel hands out for port 0: every neighbour's listener on port 0 and every
// client's own end come from there.
function ephemeralLow() {
  try {
    const [low, high] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low >= 1 && high >= low) return low;
  } catch {}
  return 32768;
}

// Whether `port` takes a TCP listener and a UDP socket on 127.0.0.1 now (a dedicated server
// binds both); 0 asks the kernel for one. The bound port, or null.
async function bindsBoth(port) {
  const tcp = net.createServer();
  const bound = await new Promise((resolve) => tcp.once("error", () => resolve(null)).listen(port, "127.0.0.1", () => resolve(tcp.address().port)));
  if (bound === null) return null;
  const udp = dgram.createSocket("udp4");
  const both = await new Promise((resolve) => udp.once("error", () => resolve(false)).bind(bound, "127.0.0.1", () => resolve(true)));
  await new Promise((r) => tcp.close(r));
  await new Promise((r) => {
    try {
      udp.close(r);
    } catch {
      r();
    }
  });
  return both ? bound : null;
}

// Loopback ports free now for TCP and UDP, outside the server pool. Picked at random below the
// ephemeral range where there is room, so that no neighbour's port 0 takes one between the
// pick and the bind (a launcher or a driver binds it seconds later).
export async function freePorts(n) {
  const ports = [];
  const usable = (p) => p !== null && (p < SERVER_POOL.first || p > SERVER_POOL.last) && !ports.includes(p);
  const lowest = 10_000;
  const low = ephemeralLow();
  for (let attempt = 0; attempt < 1_000 && ports.length < n && low - lowest > 1_000; attempt++) {
    const p = lowest + Math.floor(Math.random() * (low - lowest));
    if (usable(p) && (await bindsBoth(p)) === p) ports.push(p);
  }
  for (let attempt = 0; attempt < 1_000 && ports.length < n; attempt++) {
    const p = await bindsBoth(0);
    if (usable(p)) ports.push(p);
  }
  if (ports.length < n) throw new Error("no free loopback port outside the server pool");
  return ports;
}
