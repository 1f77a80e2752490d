// The entry of a runner for one suite of browser tests that needs built programs besides the
// bridge. A test whose programs or commands are missing fails, naming them. `files` lists
// [path, what is missing] pairs; each test may list the commands it `requires`.
import fs from "node:fs";
import { closeBrowser } from "./app.mjs";
import { bridgeBin, chromiumPath } from "./env.mjs";
import { exitWith, runTests } from "./runner.mjs";

// The back end's binary holds each command's name with a NUL after it.
export function missingCommands(bin, commands) {
  const data = fs.readFileSync(bin);
  return commands.filter((c) => !data.includes(Buffer.from(`${c}\0`)));
}

function unmetNeed(t, files) {
  for (const [file, what] of [
    [chromiumPath, "Debian's chromium is not installed"],
    [bridgeBin, "build/bin/quillhaven-ui-bridge is not built"],
    ...files,
  ]) {
    if (!fs.existsSync(file)) return what;
  }
  const missing = missingCommands(bridgeBin, t.requires ?? []);
  return missing.length ? `the back end has no ${missing.join(", ")}` : null;
}

async function main({ prefix, load, files, timeoutMs }) {
  const filter = process.argv[2] ?? "";
  const { tests } = await load();
  const selected = tests.filter((t) => `${prefix}: ${t.name}`.includes(filter));
  const { passed, failed } = await runTests(
    selected.map((t) => ({ ...t, name: `${prefix}: ${t.name}` })),
    { timeoutMs, unmet: (t) => unmetNeed(t, files) },
  );
  await closeBrowser();
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

export function runSuite(options) {
  exitWith(() => main(options));
}
