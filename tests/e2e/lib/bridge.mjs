// Runs the real back end behind the loopback bridge on a throw-away data root.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { bridgeBin, tempDir } from "./env.mjs";
import { stopChild } from "./runner.mjs";

export const DATA_DIR_NAME = "com.quillhaven.launcher";
// A loopback port that nothing listens on.
export const UNREACHABLE_URL = "https://127.0.0.1:9/tooling/releases/";

// Stand-in for the desktop's opener, so that "Open" buttons start nothing real.
function writeOpenerStub(binDir, logFile) {
  const stub = path.join(binDir, "xdg-open");
  fs.writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${logFile}'\n`, { mode: 0o755 });
}

// A throw-away world for one back end: its data root (with `settings` written in, unless
// "none"), temporary folder, an opener stand-in first on PATH, and the environment to run in;
// `env` adds variables, for example for the programs that the back end starts.
export function makeWorld({ settings, caFile, prepare, env: extraEnv, prefix = "bridge" } = {}) {
  const base = tempDir(prefix);
  const xdg = path.join(base, "xdg");
  const tmp = path.join(base, "tmp");
  const bin = path.join(base, "bin");
  for (const d of [xdg, tmp, bin]) fs.mkdirSync(d, { recursive: true });
  const dataRoot = path.join(xdg, DATA_DIR_NAME);
  const openerLog = path.join(base, "opener.log");
  writeOpenerStub(bin, openerLog);
  // Never let the built-in release address reach outside this machine.
  settings ??= { manifest_base_url: UNREACHABLE_URL };
  if (settings !== "none") {
    fs.mkdirSync(path.join(dataRoot, "config"), { recursive: true });
    fs.writeFileSync(path.join(dataRoot, "config/settings.json"), JSON.stringify(settings, null, 2));
  }
  if (prepare) prepare(dataRoot);

  const env = {
    ...process.env,
    XDG_DATA_HOME: xdg,
    HOME: base,
    TMPDIR: tmp,
    PATH: `${bin}:${process.env.PATH}`,
    NO_COLOR: "1",
    TZ: "UTC",
    LANG: "en_US.UTF-8",
    ...extraEnv,
  };
  for (const k of ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]) delete env[k];
  if (caFile) env.SSL_CERT_FILE = caFile;
  return {
    base,
    tmp,
    dataRoot,
    openerLog,
    env,
    settingsFile: path.join(dataRoot, "config/settings.json"),
    readSettings() {
      return JSON.parse(fs.readFileSync(path.join(dataRoot, "config/settings.json"), "utf8"));
    },
  };
}

export async function startBridge(options = {}) {
  const world = makeWorld(options);
  const { base, env } = world;

  const child = spawn(bridgeBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (stderr.length > 200_000) stderr = stderr.slice(-100_000);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`bridge printed no URL in 15 s\n${stderr}`)), 15_000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`bridge exited (${code ?? signal}) before printing its URL\n${stderr}`));
    });
  });
  lines.on("line", () => {});
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?qh_token=/.test(url)) throw new Error(`unexpected bridge URL line: ${url}`);

  const origin = new URL(url).origin;
  return {
    url,
    origin,
    dataRoot: world.dataRoot,
    tmpDir: world.tmp,
    openerLog: world.openerLog,
    stderr: () => stderr,
    settingsFile: world.settingsFile,
    readSettings: world.readSettings,
    async stop() {
      await stopChild(child, exited);
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
}
