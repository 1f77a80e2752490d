#!/usr/bin/env node
// Browser tests of the Library screen against the real back end (loopback bridge) and the
// release server fixture. Usage: node tests/e2e/run-library.mjs [name filter]
import { runSuite } from "./lib/suite.mjs";
import { gameClientBin, releaseServerBin } from "./library/fixture.mjs";

runSuite({
  prefix: "library",
  load: () => import("./library/library.test.mjs"),
  files: [
    [releaseServerBin, "build/bin/quillhaven-release-server is not built"],
    [gameClientBin, "build/bin/game_client is not built"],
  ],
  timeoutMs: 90_000,
});
