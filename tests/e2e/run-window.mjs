#!/usr/bin/env node
// Page tests in the real launcher window: WebKitGTK under Xvfb, driven through WebKitWebDriver.
// Every file tests/e2e/window/*.test.mjs exports `tests`: { name, needs (commands), sizes, run(size) };
// each test runs once per window size, in `withWindow` (lib/window.mjs), whose `checkControls`
// measures every form control of a screen on the pixels the window shows.
// Usage: node tests/e2e/run-window.mjs [name filter]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { exitWith, runTests } from "./lib/runner.mjs";
import { SIZES, driverBin, launcherBin, windowArtifactsDir } from "./lib/window.mjs";
import { missingCommands } from "./lib/suite.mjs";

const TEST_TIMEOUT_MS = 120_000;
const here = path.dirname(fileURLToPath(import.meta.url));

function onPath(name) {
  return (process.env.PATH ?? "").split(":").some((d) => d && fs.existsSync(path.join(d, name)));
}

async function main() {
  const filter = process.argv[2] ?? "";
  const files = fs.readdirSync(path.join(here, "window")).filter((f) => f.endsWith(".test.mjs")).sort();
  const all = [];
  for (const file of files) {
    const suite = file.replace(/\.test\.mjs$/, "");
    const mod = await import(`./window/${file}`);
    for (const t of mod.tests) {
      for (const size of t.sizes ?? SIZES) {
        all.push({
          name: `window ${suite}: ${t.name} [${size.width}x${size.height}]`,
          needs: t.needs ?? [],
          run: () => t.run(size),
        });
      }
    }
  }
  const selected = all.filter((t) => t.name.includes(filter));

  const absent = [
    [fs.existsSync(launcherBin), "build/bin/quillhaven-launcher is not built"],
    [fs.existsSync(driverBin), "WebKitWebDriver (Debian's webkit2gtk-driver) is not installed"],
    [onPath("Xvfb"), "Xvfb is not installed"],
  ].find(([ok]) => !ok);
  if (absent) {
    console.log(`real-window tests skipped: ${absent[1]}`);
    console.log(`0 passed, 0 failed, ${selected.length} skipped`);
    return 0;
  }
  // Pictures of a full run come from that run alone.
  if (!filter) fs.rmSync(windowArtifactsDir, { recursive: true, force: true });

  const { passed, failed, skipped } = await runTests(selected, {
    timeoutMs: TEST_TIMEOUT_MS,
    skipReason(t) {
      const missing = missingCommands(launcherBin, t.needs);
      return missing.length ? `: the back end has no ${missing.join(", ")} yet` : null;
    },
  });
  console.log(`screenshots in ${path.relative(process.cwd(), windowArtifactsDir) || windowArtifactsDir}`);
  console.log(skipped ? `${passed} passed, ${failed} failed, ${skipped} skipped` : `${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

exitWith(main);
