// Installed versions with the stand-in dedicated server, and stand-in servers started by the
// test itself (servers the launcher did not start, found through the discovery folder).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { withApp } from "../lib/app.mjs";
import { freePorts, repoRoot, tempDir, waitFor } from "../lib/env.mjs";

export { freePorts };
import { stopChild } from "../lib/runner.mjs";

export const serverBin = path.join(repoRoot, "build/bin/quillhaven-server");
export const gameClientBin = path.join(repoRoot, "build/bin/game_client");
export const SERVER_EXE = "bin/quillhaven-server";

// Puts an installed version straight into the data root: its folder, the two programs and
// the install record that names them. `server` false leaves the server out of the record.
export function installVersion(dataRoot, version, { server = true, installedAt = "2026-12-01T10:00:00+00:00" } = {}) {
  const dir = path.join(dataRoot, "versions", version);
  fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
  fs.copyFileSync(gameClientBin, path.join(dir, "bin/quillhaven-client"));
  fs.chmodSync(path.join(dir, "bin/quillhaven-client"), 0o755);
  if (server) {
    fs.copyFileSync(serverBin, path.join(dir, SERVER_EXE));
    fs.chmodSync(path.join(dir, SERVER_EXE), 0o755);
  }
  const record = {
    version,
    platform: "windows-x86_64",
    sha256: "0".repeat(64),
    installed_at: installedAt,
    source_url: `https://127.0.0.1:9/tooling/releases/builds/${version}.zip`,
    client_exe: "bin/quillhaven-client",
    ...(server ? { server_exe: SERVER_EXE } : {}),
  };
  fs.writeFileSync(path.join(dir, ".install.json"), JSON.stringify(record, null, 2));
}

// The folder where servers announce themselves: Quillhaven/servers under the XDG data home.
export const discoveryDirOf = (dataRoot) => path.join(path.dirname(dataRoot), "Quillhaven", "servers");

// Ports that nothing listens on now, all different: each is held until all are chosen.
// A profile of version 1.2.0 on loopback, its ports left to the launcher; `fields` replace any.
export function loopbackProfile(fields = {}) {
  return {
    name: "Night",
    version: "1.2.0",
    server_name: "Night run",
    server_description: "",
    max_players: 8,
    bind: "127.0.0.1",
    game_port: null,
    query_bind: "127.0.0.1",
    query_port: null,
    a2s_enabled: false,
    public_player_names: false,
    ...fields,
  };
}

export function serverStatusBody({ serverId, name, queryPort, players }) {
  return JSON.stringify({
    schema_version: 1,
    server_id: serverId,
    name,
    description: "",
    bind: "127.0.0.1",
    game_port: queryPort - 1,
    query_port: queryPort,
    max_players: 16,
    player_count: players.length,
    tick_rate_hz: 30,
    build_version: "1.2.0",
    game_id: "quillhaven",
    uptime_seconds: 12,
    started_at: "2026-12-01T10:00:00Z",
    phase: "lobby",
    map_name: null,
    public_player_names: true,
    a2s_enabled: false,
    pid: process.pid,
    players: players.map((p, i) => ({
      peer_id: p.peer_id ?? i + 1,
      name: p.name ?? null,
      is_alive: p.is_alive ?? true,
      is_ready: true,
      is_leader: p.is_leader ?? false,
      joined_at: "2026-12-01T10:00:05Z",
      connected_seconds: 7,
    })),
  });
}

// Starts the stand-in on its own, as another program on this machine would, with the argument
// list the launcher uses. It announces itself in `discoveryDir`.
export async function startExternalServer({ discoveryDir, name, env = {} }) {
  const dir = tempDir("external-server");
  const serverId = crypto.randomUUID();
  const tokenFile = path.join(dir, "admin.token");
  fs.writeFileSync(tokenFile, crypto.randomUUID(), { mode: 0o600 });
  fs.mkdirSync(discoveryDir, { recursive: true });
  const [gamePort, queryPort] = await freePorts(2);
  const args = [
    "--server", "--bind", "127.0.0.1", "--port", String(gamePort), "--server-name", name,
    "--max-players", "16", "--server-id", serverId, "--query-bind", "127.0.0.1",
    "--query-port", String(queryPort), "--admin-token-file", tokenFile, "--discovery-dir", discoveryDir,
    "--no-a2s", "--public-player-names",
  ];
  const child = spawn(serverBin, args, {
    cwd: dir,
    env: { ...process.env, ...(typeof env === "function" ? env({ serverId, queryPort }) : env) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const announcement = path.join(discoveryDir, `${serverId}.json`);
  await waitFor(() => fs.existsSync(announcement) || child.exitCode !== null, { timeout: 10_000, what: "the discovery file" });
  if (!fs.existsSync(announcement)) throw new Error(`external server ended (${child.exitCode}): ${stderr}`);
  return {
    serverId,
    queryPort,
    pid: child.pid,
    pause: () => child.kill("SIGSTOP"),
    resume: () => child.kill("SIGCONT"),
    async stop() {
      child.kill("SIGCONT");
      await stopChild(child, exited);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One JSON line per event the stand-in saw (started, kick, broadcast, shutdown).
export function readEvents(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// Servers that the launcher started outlive it, as they should. A test ends the ones it made:
// each announced itself with its pid, and only a process whose command line names this test's
// data root is signalled.
export async function stopLauncherServers(dataRoot) {
  const dir = discoveryDirOf(dataRoot);
  const pids = [];
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    try {
      const { pid } = JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (Number.isInteger(pid) && pid > 1 && cmdline.includes(dataRoot)) pids.push(pid);
    } catch {
      // gone already, or not a record
    }
  }
  const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  for (const pid of pids) process.kill(pid, "SIGTERM");
  await waitFor(() => pids.every((pid) => !alive(pid)), { timeout: 3000, what: "the servers to end" }).catch(() => {
    for (const pid of pids.filter(alive)) process.kill(pid, "SIGKILL");
  });
}

// withApp for tests that start servers through the launcher: those are ended afterwards.
export function withServersApp(options, body) {
  return withApp(options, async (app) => {
    try {
      return await body(app);
    } finally {
      await stopLauncherServers(app.bridge.dataRoot);
    }
  });
}
