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
          timeoutMs: t.timeoutMs,
          run: () => t.run(size),
        });
      }
    }
  }
  const selected = all.filter((t) => t.name.includes(filter));

  const absentProgram = [
    [fs.existsSync(launcherBin), "build/bin/quillhaven-launcher is not built"],
    [fs.existsSync(driverBin), "WebKitWebDriver (Debian's webkit2gtk-driver) is not installed"],
    [onPath("Xvfb"), "Xvfb is not installed"],
  ].find(([ok]) => !ok)?.[1];
  // Pictures of a full run come from that run alone.
  if (!filter && !absentProgram) fs.rmSync(windowArtifactsDir, { recursive: true, force: true });

  const { passed, failed } = await runTests(selected, {
    timeoutMs: TEST_TIMEOUT_MS,
    unmet(t) {
      if (absentProgram) return absentProgram;
      const missing = missingCommands(launcherBin, t.needs);
      return missing.length ? `the back end has no ${missing.join(", ")}` : null;
    },
  });
  console.log(`screenshots in ${path.relative(process.cwd(), windowArtifactsDir) || windowArtifactsDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

exitWith(main);
