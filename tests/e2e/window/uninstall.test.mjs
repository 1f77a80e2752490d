// Uninstall with "Also delete all launcher data" from the real window: once the launcher and
// its web view have gone, nothing of the data root is left, the web view's own files included.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep, tempDir, waitFor } from "../lib/env.mjs";
import { SIZES, launcherBin, withWindow } from "../lib/window.mjs";
import { installVersion } from "../servers/fixture.mjs";

// The process ids whose program is `exe`.
function processesOf(exe) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === exe) out.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}

// A write of the web view in the launcher's last moments comes at any point of them: the
// uninstall runs several times, each in a fresh world.
const RUNS = 3;

export const tests = Array.from({ length: RUNS }, (_, i) => ({
  needs: ["get_config", "get_paths", "get_data_size", "uninstall_launcher"],
  sizes: [SIZES[0]],
  name: `Settings: an uninstall with its data leaves nothing of the data root (run ${i + 1} of ${RUNS})`,
  async run(size) {
    // A copy of the launcher with a stand-in uninstaller beside it.
    const appDir = tempDir("uninstall-app");
    const launcher = path.join(appDir, "quillhaven-launcher");
    const marker = path.join(appDir, "uninstaller-ran");
    fs.copyFileSync(launcherBin, launcher);
    fs.chmodSync(launcher, 0o755);
    fs.writeFileSync(path.join(appDir, "uninstall"), `#!/bin/sh\necho "$*" > '${marker}'\n`, { mode: 0o755 });
    try {
      await withWindow({ size, launcher, prepare: (root) => installVersion(root, "1.0.0") }, async (win) => {
        const dataRoot = win.world.dataRoot;
        // The page as a user leaves it: the Library was shown, then Settings.
        await win.waitFor("[data-testid=version-list], [data-testid=list-empty], [data-testid=library-summary]");
        await win.click("aside a[href='/settings']");
        await win.waitHeading("Settings");
        const pids = processesOf(launcher);
        assert.equal(pids.length, 1, `launcher processes: ${pids}`);
        await win.mouseOn("[data-testid=uninstall-open]");
        await win.waitFor("[data-testid=uninstall-overlay] [role=dialog]");
        assert.equal(await (await win.$("[data-testid=uninstall-remove-data]")).isSelected(), true);
        // The web view keeps its own storage under the data root and writes it when it likes;
        // here the page touches that storage for the launcher's last moments, so that a write
        // after the delete happens every time rather than now and then.
        await win.script(() => {
          const touch = () => {
            try {
              localStorage.setItem("qh-last", String(Date.now()));
              indexedDB.open("qh-last");
            } catch {
              // the page is going
            }
          };
          const b = [...document.querySelectorAll("[data-testid=uninstall-overlay] button")].find((x) => x.textContent.trim() === "Uninstall");
          b.click();
          setInterval(touch, 25);
        });
        await waitFor(() => fs.existsSync(marker), { timeout: 60_000, what: "the uninstaller to start" });
        assert.equal(fs.readFileSync(marker, "utf8"), "/S\n");
        await waitFor(() => processesOf(launcher).length === 0, { timeout: 60_000, what: "the launcher to exit" });
        // The web view's helpers end after the launcher; what they write comes in that time.
        await sleep(1500);
        assert.deepEqual(filesUnder(dataRoot), [], `left of the data root ${dataRoot}`);
        assert.equal(fs.existsSync(dataRoot), false, `the data root ${dataRoot} is still there`);
      });
    } finally {
      fs.rmSync(appDir, { recursive: true, force: true });
    }
  },
}));
