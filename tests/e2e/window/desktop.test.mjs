// The installed desktop entry and the live window agree on the window class, so that a dock
// shows the window under the entry and its icon.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { repoRoot, tempDir } from "../lib/env.mjs";
import { SIZES, withWindow } from "../lib/window.mjs";

const ENTRY = "share/applications/com.quillhaven.launcher.desktop";

function installedEntry() {
  const prefix = tempDir("prefix");
  execFileSync("cmake", ["--install", path.join(repoRoot, "build"), "--prefix", prefix], { stdio: "pipe" });
  return { prefix, file: path.join(prefix, ENTRY) };
}

export const tests = [
  {
    name: "the installed desktop entry validates and its StartupWMClass is the window's WM_CLASS",
    sizes: [SIZES[0]],
    async run(size) {
      const { prefix, file } = installedEntry();
      try {
        const check = spawnSync("desktop-file-validate", [file], { encoding: "utf8" });
        if (check.error) throw new Error(`desktop-file-validate (Debian's desktop-file-utils) did not run: ${check.error.message}`);
        assert.equal(check.status, 0, `desktop-file-validate:\n${check.stdout}${check.stderr}`);
        assert.equal(`${check.stdout}${check.stderr}`.trim(), "", "desktop-file-validate had remarks");
        const entry = fs.readFileSync(file, "utf8");
        const wmClass = /^StartupWMClass=(.+)$/m.exec(entry)?.[1];
        assert.ok(wmClass, entry);
        const icon = /^Icon=(.+)$/m.exec(entry)?.[1];
        assert.ok(fs.existsSync(path.join(prefix, "share/icons/hicolor/256x256/apps", `${icon}.png`)), `no icon ${icon}`);
        const exec = /^Exec="(.+)"$/m.exec(entry)?.[1];
        assert.ok(exec && fs.existsSync(exec), `Exec names no installed program: ${exec}`);

        await withWindow({ size }, async (win) => {
          const out = execFileSync("xprop", ["-id", win.windowId, "WM_CLASS"], { env: { ...process.env, DISPLAY: win.display } })
            .toString()
            .trim();
          const m = /^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/.exec(out);
          assert.ok(m, out);
          // The instance and the class both, since docks match either one.
          assert.deepEqual([m[1], m[2]], [wmClass, wmClass], out);
        });
      } finally {
        fs.rmSync(prefix, { recursive: true, force: true });
      }
    },
  },
];
