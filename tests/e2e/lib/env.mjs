// Paths and shared helpers of the browser tests.
import { createRequire } from "node:module";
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

// Loopback ports free now and outside the server pool. A refused port stays bound until the
// end, so that the kernel offers another.
export async function freePorts(n) {
  const servers = [];
  const ports = [];
  try {
    while (ports.length < n) {
      const server = net.createServer();
      await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
      servers.push(server);
      const { port } = server.address();
      if (port < SERVER_POOL.first || port > SERVER_POOL.last) ports.push(port);
    }
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
  return ports;
}
