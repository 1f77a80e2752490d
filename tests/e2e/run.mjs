#!/usr/bin/env node
// Browser tests of the page against the real back end through the loopback bridge.
// Usage: node tests/e2e/run.mjs [name filter]
import fs from "node:fs";
import { artifactsDir, bridgeBin, chromiumPath } from "./lib/env.mjs";
import { closeBrowser } from "./lib/app.mjs";
import { probeCommands } from "./lib/probe.mjs";
import { exitWith, runTests } from "./lib/runner.mjs";

const SUITES = ["startup", "navigation", "banner", "settings", "about", "screens"];
const TEST_TIMEOUT_MS = 60_000;

async function main() {
  const filter = process.argv[2] ?? "";
  const all = [];
  for (const suite of SUITES) {
    const mod = await import(`./${suite}.test.mjs`);
    for (const t of mod.tests) all.push({ name: `${suite}: ${t.name}`, run: t.run, needs: t.needs ?? [] });
  }
  const selected = all.filter((t) => t.name.includes(filter));

  const absentProgram = [
    [bridgeBin, "the loopback bridge build/bin/quillhaven-ui-bridge is not built"],
    [chromiumPath, "Debian's chromium is not installed"],
  ].find(([file]) => !fs.existsSync(file))?.[1];

  // Pictures of a full run come from that run alone.
  if (!filter && !absentProgram) fs.rmSync(artifactsDir, { recursive: true, force: true });

  // A test whose commands this build of the back end lacks fails with their names.
  const wanted = [...new Set(selected.flatMap((t) => t.needs))];
  const missingCommands = !absentProgram && wanted.length ? await probeCommands(wanted) : {};

  const { passed, failed } = await runTests(selected, {
    timeoutMs: TEST_TIMEOUT_MS,
    unmet(t) {
      if (absentProgram) return absentProgram;
      const absent = t.needs.filter((cmd) => missingCommands[cmd]);
      if (!absent.length) return null;
      return `not available in this build: ${absent.map((c) => `${c} (${missingCommands[c]})`).join("; ")}`;
    },
  });
  await closeBrowser();
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

exitWith(main);
