#!/usr/bin/env node
// Browser tests of the Dedicated Servers screen against the real back end (loopback bridge)
// and the stand-in dedicated server. Usage: node tests/e2e/run-servers.mjs [name filter]
// A test whose tools or commands are not built yet is skipped, and the reason is printed.
import fs from "node:fs";
import { closeBrowser } from "./lib/app.mjs";
import { bridgeBin, chromiumPath } from "./lib/env.mjs";
import { runTests } from "./lib/runner.mjs";
import { missingCommands } from "./library/fixture.mjs";
import { gameClientBin, serverBin } from "./servers/fixture.mjs";

const TEST_TIMEOUT_MS = 90_000;

function skipReason(t) {
  for (const [file, what] of [
    [chromiumPath, "Debian's chromium is not installed"],
    [bridgeBin, "build/bin/quillhaven-ui-bridge is not built"],
    [serverBin, "build/bin/quillhaven-server is not built"],
    [gameClientBin, "build/bin/game_client is not built"],
  ]) {
    if (!fs.existsSync(file)) return what;
  }
  const missing = missingCommands(bridgeBin, t.requires ?? []);
  return missing.length ? `the back end has no ${missing.join(", ")} yet` : null;
}

async function main() {
  const filter = process.argv[2] ?? "";
  const { tests } = await import("./servers/servers.test.mjs");
  const selected = tests.filter((t) => `servers: ${t.name}`.includes(filter));
  const { passed, failed, skipped } = await runTests(
    selected.map((t) => ({ ...t, name: `servers: ${t.name}` })),
    {
      timeoutMs: TEST_TIMEOUT_MS,
      skipReason(t) {
        const reason = skipReason(t);
        return reason ? `: ${reason}` : null;
      },
    },
  );
  await closeBrowser();
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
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
