// One real-window test's world: its own Xvfb display, data root and runtime folder, the
// launcher started for automation by WebKitWebDriver (the WebDriver service of the WebKitGTK
// the launcher links), and a selenium-webdriver session on window "main".
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { makeWorld } from "./bridge.mjs";
import { freePorts, repoRoot, sleep, waitFor } from "./env.mjs";
import { stopChild } from "./runner.mjs";

const require = createRequire(path.join(repoRoot, "ui/package.json"));
const { By, Capabilities, Key, WebDriver } = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http");
export { By, Key };

// QH_LAUNCHER points the tests at another build of the launcher (for example a debug build).
export const launcherBin = process.env.QH_LAUNCHER || path.join(repoRoot, "build/bin/quillhaven-launcher");
export const driverBin = "/usr/bin/WebKitWebDriver";
export const windowArtifactsDir = path.join(repoRoot, "build/test-artifacts/window");
export const APP_ORIGIN = "quillhaven://localhost";
// The window's initial inner size and its minimum.
export const SIZES = [
  { width: 960, height: 640 },
  { width: 720, height: 480 },
];

function tail(text, lines = 20) {
  return text.trim().split("\n").slice(-lines).join("\n");
}

// A child whose output is kept (the last 200 kB) for failure messages.
function startChild(bin, args, options) {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  let output = "";
  const keep = (d) => {
    output += d;
    if (output.length > 200_000) output = output.slice(-100_000);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output, stop: () => stopChild(child, exited) };
}

// Xvfb picks a free display itself and tells its number on fd 3.
async function startXvfb() {
  const xvfb = startChild("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
  });
  let said = "";
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb named no display in 15 s\n${xvfb.output()}`)), 15_000);
    xvfb.child.stdio[3].on("data", (d) => {
      said += d;
      if (said.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${said.trim()}`);
      }
    });
    xvfb.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code ?? signal}) before naming a display\n${xvfb.output()}`));
    });
  });
  return { display, stop: xvfb.stop };
}

async function startDriver(env) {
  const [port] = await freePorts(1);
  const driver = startChild(driverBin, [`--port=${port}`], { env });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (driver.child.exitCode !== null) throw new Error(`WebKitWebDriver ended\n${driver.output()}`);
      return fetch(`${url}/status`).then(
        (r) => r.ok,
        () => false,
      );
    },
    { timeout: 15_000, interval: 50, what: "WebKitWebDriver to listen" },
  );
  return { ...driver, url };
}

// Pixels of a PNG as RGBA bytes, through ImageMagick.
function rgbaOf(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const data = execFileSync("convert", ["png:-", "-depth", "8", "rgba:-"], { input: png, maxBuffer: 64 << 20 });
  return { width, height, data };
}

// WCAG relative luminance and contrast ratio.
function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
export const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The most common colour of the picture (inside `inset` pixels of its edges) and the strongest
// contrast against it of a colour that at least `minPixels` pixels share.
export function analyseControl(png, { inset = 0, minPixels = 3 } = {}) {
  const { width, height, data } = rgbaOf(png);
  const counts = new Map();
  for (let y = inset; y < height - inset; y++) {
    for (let x = inset; x < width - inset; x++) {
      const i = (y * width + x) * 4;
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const rgb = (k) => [(k >> 16) & 255, (k >> 8) & 255, k & 255];
  let background = 0;
  let most = -1;
  for (const [k, n] of counts) if (n > most) [background, most] = [k, n];
  let best = 1;
  let strongest = background;
  for (const [k, n] of counts) {
    if (n < minPixels) continue;
    const c = contrast(rgb(k), rgb(background));
    if (c > best) [best, strongest] = [c, k];
  }
  const hex = (k) => `#${k.toString(16).padStart(6, "0")}`;
  return {
    width,
    height,
    background: hex(background),
    backgroundLuminance: luminance(rgb(background)),
    strongest: hex(strongest),
    contrast: best,
  };
}

// The launcher's own log files, oldest first.
function launcherLog(world) {
  const logs = path.join(world.dataRoot, "logs");
  if (!fs.existsSync(logs)) return "";
  return fs.readdirSync(logs).sort().map((f) => fs.readFileSync(path.join(logs, f), "utf8")).join("");
}

// `world` runs the launcher again over the world of an earlier window (a restart);
// `keepWorld` leaves the world in place afterwards, for such a second run; `launcher` starts
// another copy of the launcher (one with an uninstaller beside it).
// The buttons drawn in the screen's scrolling view that something else covers at their centre,
// where a click would land: each named by its test id (or text) and what lies over it.
export const coveredButtons = (win) =>
  win.script(() => {
    const view = document.querySelector("[data-testid=screen-scroll]").getBoundingClientRect();
    const covered = [];
    for (const b of document.querySelectorAll("[data-testid=screen-scroll] button")) {
      const r = b.getBoundingClientRect();
      const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
      if (r.width === 0 || y < view.top || y > view.bottom) continue;
      const hit = document.elementFromPoint(x, y);
      if (hit && b.contains(hit)) continue;
      const over = hit?.closest("[data-testid]")?.getAttribute("data-testid") ?? hit?.tagName;
      covered.push(`${b.getAttribute("data-testid") ?? b.textContent.trim()} under ${over}`);
    }
    return covered;
  });

export async function withWindow(
  { size = SIZES[0], settings, caFile, prepare, env: worldEnv, world: earlier, keepWorld = false, launcher = launcherBin } = {},
  body,
) {
  const world = earlier ?? makeWorld({ settings, caFile, prepare, env: worldEnv, prefix: "window" });
  const runtimeDir = path.join(world.base, "run");
  fs.mkdirSync(runtimeDir, { mode: 0o700, recursive: true });
  let xvfb = null;
  let driverService = null;
  let driver = null;
  try {
    xvfb = await startXvfb();
    const env = {
      ...world.env,
      DISPLAY: xvfb.display,
      XDG_RUNTIME_DIR: runtimeDir,
      XDG_CONFIG_HOME: path.join(world.base, "config"),
      XDG_CACHE_HOME: path.join(world.base, "cache"),
      GDK_BACKEND: "x11",
      NO_AT_BRIDGE: "1",
      QUILLHAVEN_LAUNCHER_AUTOMATION: "1",
    };
    delete env.WAYLAND_DISPLAY;
    driverService = await startDriver(env);
    const caps = new Capabilities();
    caps.set("webkitgtk:browserOptions", { binary: launcher, args: ["--automation"] });
    driver = await WebDriver.createSession(new Executor(new HttpClient(driverService.url)), caps);
    await driver.manage().setTimeouts({ implicit: 0, pageLoad: 30_000, script: 30_000 });

    const x = (args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
    const windowId = await waitFor(
      () => {
        try {
          return x(["search", "--onlyvisible", "--name", "^Quillhaven Launcher$"]).split("\n")[0] || null;
        } catch {
          return null;
        }
      },
      { timeout: 15_000, interval: 100, what: 'window "main" on the display' },
    );
    await driver.manage().window().setRect({ width: size.width, height: size.height });

    const win = makeWin({ driver, display: xvfb.display, windowId, world, size, x, output: driverService.output });
    await win.ready();
    await waitFor(
      async () => {
        const inner = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
        return inner[0] === size.width && inner[1] === size.height;
      },
      { timeout: 10_000, what: `the window at ${size.width}x${size.height}` },
    );
    return await body(win);
  } catch (err) {
    const out = driverService ? tail(driverService.output()) : "";
    if (out) err.message += `\n--- driver and launcher output (tail) ---\n${out}`;
    const log = launcherLog(world);
    if (log) err.message += `\n--- launcher log (tail) ---\n${tail(log, 15)}`;
    throw err;
  } finally {
    if (driver) await Promise.race([driver.quit().catch(() => {}), sleep(10_000)]);
    await driverService?.stop();
    await xvfb?.stop();
    if (!keepWorld) fs.rmSync(world.base, { recursive: true, force: true });
  }
}

function makeWin({ driver, display, windowId, world, size, x, output }) {
  const $ = (css) => driver.findElement(By.css(css));
  const $$ = (css) => driver.findElements(By.css(css));
  const win = {
    driver,
    display,
    windowId,
    world,
    size,
    output,
    $,
    $$,
    // Runs `fn` in the page; its arguments travel as JSON.
    script: (fn, ...args) => driver.executeScript(`return (${fn}).apply(null, arguments)`, ...args),
    async exists(css) {
      return (await $$(css)).length > 0;
    },
    async waitFor(css, { timeout = 15_000 } = {}) {
      return waitFor(async () => (await $$(css))[0] ?? null, { timeout, what: css });
    },
    // Asked in the page in one step: WebKitWebDriver's element search fails as stale when the
    // element leaves while it is being found.
    async gone(css, { timeout = 15_000 } = {}) {
      await waitFor(async () => (await win.script((sel) => document.querySelector(sel) === null, css)) === true, {
        timeout,
        what: `${css} to go`,
      });
    },
    async text(css) {
      return (await (await win.waitFor(css)).getText()).replace(/\s+/g, " ").trim();
    },
    async click(css) {
      await (await win.waitFor(css)).click();
    },
    async heading() {
      const h = await $$("main h1");
      return h.length ? (await h[0].getText()).trim() : null;
    },
    async waitHeading(title, timeout = 15_000) {
      await waitFor(async () => (await win.heading().catch(() => null)) === title, { timeout, what: `the ${title} screen` });
    },
    async ready() {
      await win.waitFor("aside nav", { timeout: 30_000 });
    },
    async open(pathname) {
      await driver.get(`${APP_ORIGIN}${pathname}`);
      await win.ready();
    },
    path: () => win.script(() => window.location.pathname),
    launcherLog: () => launcherLog(world),
    // How often the page called `cmd`, by the launcher log's debug line for each call.
    pageCalls(cmd) {
      return launcherLog(world).split("\n").filter((l) => l.includes(`page call cmd="${cmd}"`)).length;
    },
    // X input into the window, as a user's keyboard and mouse make it.
    key(...keys) {
      x(["windowfocus", "--sync", windowId]);
      x(["key", "--clearmodifiers", "--window", windowId, ...keys]);
    },
    type(text) {
      x(["windowfocus", "--sync", windowId]);
      x(["type", "--delay", "20", "--window", windowId, text]);
    },
    pointAt(atX, atY) {
      x(["mousemove", "--window", windowId, String(Math.round(atX)), String(Math.round(atY))]);
    },
    mouse(button, atX = size.width / 2, atY = size.height / 2, { repeat = 1 } = {}) {
      win.pointAt(atX, atY);
      x(["click", "--repeat", String(repeat), "--delay", "80", String(button)]);
    },
    // The element's text, or null while there is none; read in one step, so a row that
    // redraws in between cannot leave a stale handle.
    textOf(css) {
      return win.script((sel) => document.querySelector(sel)?.textContent.replace(/\s+/g, " ").trim() ?? null, css);
    },
    // A click in the middle of the element, through the X server.
    async mouseOn(css, button = 1, options = {}) {
      const r = await (await win.waitFor(css)).getRect();
      win.mouse(button, r.x + r.width / 2, r.y + r.height / 2, options);
    },
    // The window as the X server shows it, after the page has drawn its latest frame.
    // With `screen`, the whole X screen, so that native menus and pop-ups show as well.
    async screenshot(name, { screen = false } = {}) {
      await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
      await sleep(150);
      fs.mkdirSync(windowArtifactsDir, { recursive: true });
      const file = path.join(windowArtifactsDir, `${name}-${size.width}x${size.height}.png`);
      execFileSync("import", ["-display", display, "-window", screen ? "root" : windowId, file]);
      return file;
    },
    // The whole X screen, menus and pop-ups included, into a temporary file.
    shootScreen(name) {
      const file = path.join(world.base, `${name}.png`);
      execFileSync("import", ["-display", display, "-window", "root", file]);
      return file;
    },
    // Pixels that differ between two pictures of the same size, within `region` when given
    // ({ x, y, width, height }).
    differingPixels(a, b, region) {
      const crop = (file) => {
        if (!region) return file;
        const out = `${file}.crop.png`;
        const geometry = `${Math.round(region.width)}x${Math.round(region.height)}+${Math.max(0, Math.round(region.x))}+${Math.max(0, Math.round(region.y))}`;
        execFileSync("convert", [file, "-crop", geometry, "+repage", out]);
        return out;
      };
      const r = spawnSync("compare", ["-metric", "AE", crop(a), crop(b), "null:"], { encoding: "utf8" });
      const n = Number.parseFloat(r.stderr);
      if (!Number.isFinite(n)) throw new Error(`compare failed: ${r.stderr}`);
      return n;
    },
    // The control's box as the X server shows it (WebKit's own element snapshots come out
    // black under Xvfb, and a native control is what must be measured anyway).
    async controlPixels(el) {
      const box = await driver.executeScript(
        `const r = arguments[0]; r.scrollIntoView({ block: "center" }); const b = r.getBoundingClientRect();
         const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
         return [b.left, b.top, b.width, b.height, r === top || r.contains(top)];`,
        el,
      );
      await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
      await sleep(100);
      const shot = path.join(world.base, "control.png");
      execFileSync("import", ["-display", display, "-window", windowId, shot]);
      // Under a dialog's overlay: not what the user reads now.
      if (!box[4]) return null;
      const [left, top, w, h] = box.slice(0, 4).map((v) => Math.round(v));
      return execFileSync("convert", [shot, "-crop", `${w}x${h}+${left}+${top}`, "+repage", "png:-"], { maxBuffer: 64 << 20 });
    },
    // The colour of one pixel of the window as the X server shows it, as [r, g, b].
    pixelAt(file, px, py) {
      const out = execFileSync("convert", [file, "-crop", `1x1+${Math.round(px)}+${Math.round(py)}`, "-depth", "8", "rgb:-"]);
      return [out[0], out[1], out[2]];
    },
    // Every visible form control shows its text readably on a background of the dark theme:
    // measured on the pixels WebKit draws, since a native control ignores the page's colours.
    // Returns the controls it measured.
    async checkControls(where) {
      const problems = [];
      const checked = [];
      for (const el of await $$("input:not([type=hidden]), select, textarea, [role=combobox]")) {
        if (!(await el.isDisplayed())) continue;
        const type = (await el.getAttribute("type")) ?? (await el.getTagName());
        const domId = await el.getAttribute("id");
        const testid = await el.getAttribute("data-testid");
        const name = domId ? `#${domId}` : testid ? `[data-testid=${testid}]` : "";
        const id = `${await el.getTagName()}${name}[${type}]`;
        const png = await win.controlPixels(el);
        if (!png) continue;
        checked.push(id);
        if (type === "checkbox" || type === "radio") {
          const a = analyseControl(png);
          if (a.contrast < 3) problems.push(`${id}: nothing stands out (${JSON.stringify(a)})`);
          continue;
        }
        const hasText = ((await el.getAttribute("value")) ?? "") !== "" || ((await el.getAttribute("placeholder")) ?? "") !== "" ||
          (await el.getTagName()) === "select" || (await el.getAttribute("role")) === "combobox";
        const a = analyseControl(png, { inset: 3 });
        if (a.backgroundLuminance > 0.1) problems.push(`${id}: light background ${a.background} on the dark theme`);
        if (hasText && a.contrast < 4.5)
          problems.push(`${id}: text ${a.strongest} on ${a.background} has contrast ${a.contrast.toFixed(2)}`);
      }
      if (problems.length) throw new Error(`unreadable form controls on ${where}:\n  ${problems.join("\n  ")}`);
      if (checked.length === 0) throw new Error(`no form control shows on ${where}`);
      return checked;
    },
    // Opens the page's drop-down `css` as a user would: in view first (an editor's body
    // scrolls in the low window, and any scroll closes an open list), then a real click.
    async openChoice(css) {
      await win.script((c) => document.querySelector(c).scrollIntoView({ block: "center" }), css);
      await win.mouseOn(css);
      return win.waitFor("[role=listbox]");
    },
    // Picks the entry `value` of the open list with a real click.
    async pickChoice(value) {
      await win.mouseOn(`[role=listbox] [role=option][data-value='${value}']`);
      await win.gone("[role=listbox]");
    },
    // Opens the drop-down `css` and measures its list as the X server shows it: the theme's
    // dark background with light text, whatever the toolkit's own theme. The list stays open.
    async checkOpenList(css, where) {
      await win.openChoice(css);
      const list = await win.waitFor("[role=listbox]");
      const png = await win.controlPixels(list);
      if (!png) throw new Error(`the list of ${css} is covered on ${where}`);
      const a = analyseControl(png, { inset: 3 });
      const style = await driver.executeScript(
        "const s = getComputedStyle(arguments[0]); return [s.backgroundColor, s.color];",
        list,
      );
      if (a.backgroundLuminance > 0.1 || a.contrast < 4.5)
        throw new Error(`the open list of ${css} on ${where} reads ${a.strongest} on ${a.background} (${style.join(" / ")})`);
      return { ...a, style };
    },
  };
  return win;
}
