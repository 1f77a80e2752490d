// One test's world: a fresh back end behind the bridge and a fresh Chromium profile.
import fs from "node:fs";
import path from "node:path";
import { startBridge } from "./bridge.mjs";
import { artifactsDir, chromium, chromiumPath, tempDir } from "./env.mjs";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function withApp(options, body) {
  const bridge = await startBridge(options);
  const profile = tempDir("profile");
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: CHROMIUM_ARGS,
      locale: "en-US",
      timezoneId: "UTC",
      viewport: options?.viewport ?? { width: 960, height: 640 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    // Page-side record of every command post, timed by the page's own clock.
    await context.addInitScript(() => {
      const calls = [];
      Object.defineProperty(window, "__qhPosted", { value: calls });
      const original = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (String(input).endsWith("/__qh/invoke") && init?.body) {
          try {
            calls.push({ t: performance.now(), cmd: JSON.parse(init.body).cmd });
          } catch {}
        }
        return original(input, init);
      };
    });
    const calls = [];
    const consoleErrors = [];
    page.on("request", (req) => {
      if (req.method() === "POST" && new URL(req.url()).pathname === "/__qh/invoke") {
        try {
          const body = JSON.parse(req.postData() ?? "{}");
          calls.push({ at: Date.now(), cmd: body.cmd, args: body.args });
        } catch {
          calls.push({ at: Date.now(), cmd: "<unreadable>", args: null });
        }
      }
    });
    page.on("console", (msg) => {
      if (msg.type() === "error") consoleErrors.push(msg.text());
    });
    page.on("pageerror", (err) => consoleErrors.push(`pageerror: ${err.message}`));
    const app = {
      bridge,
      context,
      page,
      calls,
      consoleErrors,
      callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
      postedInPage: () => page.evaluate(() => window.__qhPosted),
      async open(pathname = "/") {
        const url = new URL(bridge.url);
        url.pathname = pathname;
        await page.goto(url.toString());
        await page.waitForSelector("aside");
      },
      async screenshot(name) {
        fs.mkdirSync(artifactsDir, { recursive: true });
        const vp = page.viewportSize();
        await page.screenshot({ path: path.join(artifactsDir, `${name}-${vp.width}x${vp.height}.png`) });
      },
      // Holds or fails chosen commands on their way to the back end.
      async intercept(cmd, handler) {
        await page.route("**/__qh/invoke", async (route) => {
          const body = JSON.parse(route.request().postData() ?? "{}");
          if (body.cmd === cmd) await handler(route, body);
          else await route.fallback();
        });
      },
    };
    return await body(app);
  } catch (err) {
    const log = bridge.stderr().trim().split("\n").slice(-15).join("\n");
    if (log) err.message += `\n--- bridge log (tail) ---\n${log}`;
    throw err;
  } finally {
    await context?.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    await bridge.stop();
  }
}
