// Runs browser tests one after another, each under a time limit, and prints one line per test.
// `unmet(t)` answers what a test needs that this machine or build lacks (a program, a command of
// the back end), or nothing; such a test fails with that reason, since a part that is missing is
// a fault, never a pass.
export async function runTests(tests, { timeoutMs, unmet = () => null }) {
  const counts = { passed: 0, failed: 0 };
  if (!tests.length) {
    counts.failed++;
    console.log("FAIL no test matches the filter");
  }
  for (const t of tests) {
    const reason = unmet(t);
    if (reason) {
      counts.failed++;
      console.log(`FAIL ${t.name}\n     cannot run: ${reason}`);
      continue;
    }
    const started = Date.now();
    // A test at real size may ask for more time than the rest.
    const limit = t.timeoutMs ?? timeoutMs;
    let timer;
    try {
      await Promise.race([
        t.run(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms`)), limit);
        }),
      ]);
      counts.passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (err) {
      counts.failed++;
      console.log(`FAIL ${t.name}\n     ${String(err?.stack ?? err).split("\n").join("\n     ")}`);
    } finally {
      clearTimeout(timer);
    }
  }
  return counts;
}

// Ends a child started by a fixture: SIGTERM, then SIGKILL after 3 s.
export async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 3000);
    await exited;
    clearTimeout(t);
  }
}

// Runs a runner's `main` and ends the process with its status; a crash counts as one failed test.
export function exitWith(main) {
  main().then(
    (code) => process.exit(code),
    (err) => {
      console.error(err);
      console.log("0 passed, 1 failed");
      process.exit(1);
    },
  );
}
