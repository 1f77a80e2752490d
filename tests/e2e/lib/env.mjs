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

// The ports the kernel hands out for port 0: every neighbour's port-0 listener and every
// client's own end come from there.
function ephemeralLow() {
  try {
    const low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    return Number.isInteger(low) && low > 0 ? low : 32768;
  } catch {
    return 32768;
  }
}

function bindsOn(port, open) {
  return new Promise((resolve) => {
    const s = open();
    s.once("error", () => resolve(null));
    if (s.listen) s.listen(port, "127.0.0.1", () => resolve(s));
    else s.bind(port, "127.0.0.1", () => resolve(s));
  });
}

const closeSocket = (s) => new Promise((resolve) => s.close(() => resolve()));

// Loopback ports free now for TCP and UDP (a dedicated server binds both), outside the server
// pool, picked at random below the ephemeral range so that no neighbour's port 0 takes one
// between the pick and the bind (a server under test binds seconds later).
export async function freePorts(n) {
  const lowest = 10000;
  const below = ephemeralLow();
  if (below - lowest < 1000) throw new Error(`no room for test ports below the ephemeral range (${below})`);
  const ports = [];
  for (let attempt = 0; ports.length < n; attempt++) {
    if (attempt > 1000) throw new Error("no free loopback port found");
    const port = lowest + Math.floor(Math.random() * (below - lowest));
    if ((port >= SERVER_POOL.first && port <= SERVER_POOL.last) || ports.includes(port)) continue;
    const tcp = await bindsOn(port, () => net.createServer());
    if (!tcp) continue;
    const udp = await bindsOn(port, () => dgram.createSocket("udp4"));
    await closeSocket(tcp);
    if (!udp) continue;
    await closeSocket(udp);
    ports.push(port);
  }
  return ports;
}
