#!/usr/bin/env node
// Browser tests of the page against the real back end through the loopback bridge.
// Usage: node tests/e2e/run.mjs [name filter]
import fs from "node:fs";
import { bridgeBin, chromiumPath } from "./lib/env.mjs";

const SUITES = ["startup", "navigation", "banner", "settings", "about", "screens"];
const TEST_TIMEOUT_MS = 60_000;

async function main() {
  const filter = process.argv[2] ?? "";
  const all = [];
  for (const suite of SUITES) {
    const mod = await import(`./${suite}.test.mjs`);
    for (const t of mod.tests) all.push({ name: `${suite}: ${t.name}`, run: t.run });
  }
  const selected = all.filter((t) => t.name.includes(filter));

  const missing = [
    [bridgeBin, "the loopback bridge build/bin/quillhaven-ui-bridge is not built"],
    [chromiumPath, "Debian's chromium is not installed"],
  ].find(([file]) => !fs.existsSync(file));
  if (missing) {
    console.log(`browser tests skipped: ${missing[1]}`);
    console.log(`0 passed, 0 failed, ${selected.length} skipped`);
    return 0;
  }

  let passed = 0;
  let failed = 0;
  for (const t of selected) {
    const started = Date.now();
    let timer;
    try {
      await Promise.race([
        t.run(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`timed out after ${TEST_TIMEOUT_MS} ms`)), TEST_TIMEOUT_MS);
        }),
      ]);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(err?.stack ?? err).split("\n").join("\n     ")}`);
    } finally {
      clearTimeout(timer);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err);
    console.log("0 passed, 1 failed");
    process.exit(1);
  },
);
