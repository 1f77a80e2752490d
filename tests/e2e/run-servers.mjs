#!/usr/bin/env node
// Browser tests of the Dedicated Servers screen against the real back end (loopback bridge)
// and the stand-in dedicated server. Usage: node tests/e2e/run-servers.mjs [name filter]
import { runSuite } from "./lib/suite.mjs";
import { gameClientBin, serverBin } from "./servers/fixture.mjs";

runSuite({
  prefix: "servers",
  load: () => import("./servers/servers.test.mjs"),
  files: [
    [serverBin, "build/bin/quillhaven-server is not built"],
    [gameClientBin, "build/bin/game_client is not built"],
  ],
  timeoutMs: 90_000,
});
