// The back end's answers against the page's declared types: a sample release is served, the real
// back end runs the page's commands through quillhaven-invoke, and every answer and channel
// message is written out as a literal of the type ui/src/lib/api.ts declares for it; the
// TypeScript compiler then refuses a missing, renamed or extra field on either side.
// usage: node tests/contract/answers.mjs BIN_DIR
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const bin = path.resolve(process.argv[2] ?? path.join(repo, "build/bin"));
const tsc = path.join(repo, "ui/node_modules/.bin/tsc");

// Command -> { answer, event } type texts, from the typed functions of the page.
export function declaredTypes(apiSource) {
  const out = new Map();
  const call = /\b(invoke|withProgress)<((?:[^<>]|<(?:[^<>]|<[^<>]*>)*>)*)>\(\s*"([^"]+)"/g;
  for (const m of apiSource.matchAll(call)) {
    const args = splitTop(m[2]);
    out.set(m[3], { answer: args[0], event: m[1] === "withProgress" ? args[1] : null });
  }
  return out;
}

function splitTop(text) {
  const parts = [];
  let depth = 0, start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if ("<{([".includes(c)) depth++;
    else if (">})]".includes(c)) depth--;
    else if (c === "," && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(text.slice(start).trim());
  return parts;
}

// Commands the run cannot answer, each with its reason; every other declared command must be
// answered at least once.
const NOT_ANSWERED = {
  apply_launcher_update: "replaces and ends the launcher; its messages are the install's downloading and verifying",
  uninstall_launcher: "ends the launcher, and refuses outside an installed layout",
  "plugin:opener|reveal_item_in_dir": "the window layer's own, answering null",
  "plugin:app|version": "the window layer's own, answering the version text",
};

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qh-contract-"));
  const children = [];
  try {
    const release = path.join(work, "release");
    run(path.join(bin, "quillhaven-make-release"), ["--out", release, "--packaged-files", "4", "--packaged-kib", "4",
      "--launcher-prefix", path.join(work, "prefix")]);
    const server = spawn(path.join(bin, "quillhaven-release-server"), ["--root", release, "--tls-dir", path.join(work, "tls")],
      { stdio: ["ignore", "pipe", "inherit"] });
    children.push(server);
    const line = await firstLine(server.stdout);
    const m = /^listening (\S+) ca=(.+)$/.exec(line);
    if (!m) throw new Error(`the release server did not start: ${line}`);
    const [, baseUrl, ca] = m;

    const binDir = path.join(work, "bin");
    fs.mkdirSync(binDir);
    fs.writeFileSync(path.join(binDir, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    fs.mkdirSync(path.join(work, "tmp"));
    const profile = { name: "Evening", version: "1.0.0", server_name: "Harbor", server_description: "", max_players: 8,
      bind: "127.0.0.1", game_port: null, query_bind: "127.0.0.1", query_port: null, a2s_enabled: false,
      public_player_names: true };
    const id = '"serverId":"@start_dedicated_server.server_id"';
    const steps = [
      ["get_config"], ["set_manifest_url", { url: baseUrl }], ["set_channel", { channel: "qa" }],
      ["set_use_steam", { enabled: false }], ["fetch_manifest", { force: true }], ["get_cached_manifest"],
      ["list_available"], ["check_launcher_update"],
      ["install_version", { version: "1.0.0", onEvent: "__CHANNEL__:1" }],
      ["install_version", { version: "1.1.0", onEvent: "__CHANNEL__:2" }],
      ["list_installed"], ["verify_version", { version: "1.1.0" }],
      ["repair_version", { version: "1.1.0", onEvent: "__CHANNEL__:3" }],
      ["set_last_played", { version: "1.0.0" }], ["launch_version", { version: "1.0.0" }],
      ["is_running", { version: "1.0.0" }], ["list_running"], ["get_paths"], ["get_data_size"],
      ["open_install_folder", { version: "1.0.0" }], ["open_logs_folder"], ["open_versions_folder"],
      ["create_diagnostics_bundle"],
      ["save_server_profile", { profile }], ["list_server_profiles"], ["start_dedicated_server", { profile }],
      ["wait", { ms: 700 }], ["list_dedicated_servers"], [`query_dedicated_server`, `{${id}}`],
      ["broadcast_message", `{${id},"message":"Doors close soon"}`], ["kick_player", `{${id},"peerId":1}`],
      ["stop_dedicated_server", `{${id},"graceful":false}`], ["dedicated_server_exit", `{${id}}`],
      ["game_exit", { version: "1.0.0" }], ["delete_server_profile", { name: "Evening" }], ["cancel_install", { version: "1.1.1" }],
      ["delete_version", { version: "1.1.0" }],
    ];
    const args = steps.flatMap(([name, a]) => (a === undefined ? [name, "{}"] : [name, typeof a === "string" ? a : JSON.stringify(a)]));
    const env = { ...process.env, XDG_DATA_HOME: path.join(work, "xdg"), XDG_RUNTIME_DIR: undefined, TMPDIR: path.join(work, "tmp"),
      SSL_CERT_FILE: ca, PATH: `${binDir}:${process.env.PATH}`, LAUNCHER_LOG: "warn", QH_SERVER_PLAYERS: "3",
      NO_PROXY: "127.0.0.1", no_proxy: "127.0.0.1" };
    delete env.XDG_RUNTIME_DIR;
    // Without a display the stand-in client prints its version and ends, so its exit is known.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const invoked = run(path.join(bin, "quillhaven-invoke"), args, { env, allowFailure: true });
    const lines = invoked.stdout.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));

    const declared = declaredTypes(fs.readFileSync(path.join(repo, "ui/src/lib/api.ts"), "utf8"));
    const channelOf = new Map(steps.filter(([, a]) => a && typeof a === "object" && a.onEvent).map(([n, a]) => [Number(a.onEvent.split(":")[1]), n]));
    const problems = [];
    const checks = [];
    const answered = new Set();
    for (const l of lines) {
      if ("channel" in l) {
        const type = declared.get(channelOf.get(l.channel))?.event;
        if (type) checks.push({ what: `${channelOf.get(l.channel)} message`, type, value: l.message });
        continue;
      }
      if (l.command === "wait") continue;
      if ("reject" in l) {
        problems.push(`${l.command} was refused: ${JSON.stringify(l.reject)}`);
        continue;
      }
      const d = declared.get(l.command);
      if (!d) {
        problems.push(`${l.command} has no typed function in ui/src/lib/api.ts`);
        continue;
      }
      answered.add(l.command);
      checks.push({ what: `${l.command} answer`, type: d.answer, value: l.resolve });
    }
    for (const name of declared.keys())
      if (!answered.has(name) && !(name in NOT_ANSWERED)) problems.push(`no answer of ${name} was checked`);
    if (problems.length) throw new Error(`${problems.join("\n")}\n${invoked.stderr.slice(-2000)}`);

    const typesModule = path.join(repo, "ui/src/lib/types").replace(/\\/g, "/");
    const names = [...new Set(checks.flatMap((c) => c.type.match(/\b[A-Z]\w*\b/g) ?? []))].filter((n) => n !== "Record");
    let source = `import type { ${names.join(", ")} } from ${JSON.stringify(typesModule)};\n`;
    checks.forEach((c, i) => {
      source += `// ${c.what}\nexport const answer${i}: ${c.type} = ${JSON.stringify(c.value, null, 1)};\n`;
    });
    const file = path.join(work, "answers.ts");
    fs.writeFileSync(file, source);
    const config = path.join(work, "tsconfig.json");
    fs.writeFileSync(config, JSON.stringify({
      compilerOptions: { strict: true, exactOptionalPropertyTypes: true, noEmit: true, target: "ES2022", module: "ESNext",
        moduleResolution: "bundler", skipLibCheck: true, types: [] },
      files: [file],
    }));
    const compiled = run(tsc, ["-p", config], { allowFailure: true });
    if (compiled.status !== 0) {
      // Name the command of each error, whose literal starts at the comment before it.
      const text = fs.readFileSync(file, "utf8").split("\n");
      const named = (compiled.stdout + compiled.stderr).replace(/answers\.ts\((\d+),\d+\)/g, (all, n) => {
        for (let i = Number(n) - 1; i >= 0; i--) if (text[i].startsWith("// ")) return `${all} [${text[i].slice(3)}]`;
        return all;
      });
      throw new Error(`answers that do not match the page's types:\n${named}`);
    }
    console.log(`${checks.length} answers and messages of ${answered.size} commands match the page's types`);
  } finally {
    for (const c of children) c.kill("SIGKILL");
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function run(cmd, args, { env = process.env, allowFailure = false } = {}) {
  const r = spawnSync(cmd, args, { env, encoding: "utf8", maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  if (r.status !== 0 && !allowFailure) throw new Error(`${cmd} exited ${r.status}: ${r.stderr}`);
  return r;
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("no line from the release server within 60 s")), 60_000);
    stream.on("data", (d) => {
      buf += d;
      const nl = buf.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl));
      }
    });
    stream.on("end", () => reject(new Error(`the release server ended: ${buf}`)));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
}
