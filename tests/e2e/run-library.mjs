#!/usr/bin/env node
// Browser tests of the Library screen against the real back end (loopback bridge) and the
// release server fixture. Usage: node tests/e2e/run-library.mjs [name filter]
// A test whose tools or commands are not built yet is skipped, and the reason is printed.
import fs from "node:fs";
import { bridgeBin, chromiumPath } from "./lib/env.mjs";
import { exitWith, runTests } from "./lib/runner.mjs";
import { gameClientBin, missingCommands, releaseServerBin } from "./library/fixture.mjs";

const TEST_TIMEOUT_MS = 90_000;

function skipReason(t) {
  for (const [file, what] of [
    [chromiumPath, "Debian's chromium is not installed"],
    [bridgeBin, "build/bin/quillhaven-ui-bridge is not built"],
    [releaseServerBin, "build/bin/quillhaven-release-server is not built"],
    [gameClientBin, "build/bin/game_client is not built"],
  ]) {
    if (!fs.existsSync(file)) return what;
  }
  const missing = missingCommands(bridgeBin, t.requires ?? []);
  return missing.length ? `the back end has no ${missing.join(", ")} yet` : null;
}

async function main() {
  const filter = process.argv[2] ?? "";
  const { tests } = await import("./library/library.test.mjs");
  const selected = tests.filter((t) => `library: ${t.name}`.includes(filter));
  const { passed, failed, skipped } = await runTests(
    selected.map((t) => ({ ...t, name: `library: ${t.name}` })),
    {
      timeoutMs: TEST_TIMEOUT_MS,
      skipReason(t) {
        const reason = skipReason(t);
        return reason ? `: ${reason}` : null;
      },
    },
  );
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  return failed === 0 ? 0 : 1;
}

exitWith(main);
