// Release folders for the Library's browser tests, served by build/bin/quillhaven-release-server.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { repoRoot, tempDir, waitFor } from "../lib/env.mjs";
import { stopChild } from "../lib/runner.mjs";

export const releaseServerBin = path.join(repoRoot, "build/bin/quillhaven-release-server");
export const gameClientBin = path.join(repoRoot, "build/bin/game_client");
export const CLIENT_EXE = "bin/quillhaven-client";

const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// versions: [{ version, channel, released_at, notes, yanked, format ("zip" | "7z"), pad (bytes), file }]
// Each archive holds the stand-in game client and a pad file of random bytes, so that a
// download takes a few progress messages.
export function writeRelease(versions) {
  const root = tempDir("release");
  fs.mkdirSync(path.join(root, "builds"));
  const entries = versions.map((v) => {
    const format = v.format ?? "zip";
    const stage = tempDir("stage");
    fs.mkdirSync(path.join(stage, "bin"));
    fs.copyFileSync(gameClientBin, path.join(stage, CLIENT_EXE));
    fs.chmodSync(path.join(stage, CLIENT_EXE), 0o755);
    fs.writeFileSync(path.join(stage, "data.pak"), crypto.randomBytes(v.pad ?? 256 * 1024));
    const name = v.file ?? `${v.version}.${format}`;
    const archive = path.join(root, "builds", name);
    if (format === "zip") execFileSync("zip", ["-q", "-r", "-0", archive, "."], { cwd: stage });
    else execFileSync("7zz", ["a", "-bd", "-bso0", "-mx=0", archive, "."], { cwd: stage });
    fs.rmSync(stage, { recursive: true, force: true });
    return {
      version: v.version,
      channel: v.channel === undefined ? "qa" : v.channel,
      released_at: v.released_at,
      release_notes_md: v.notes ?? null,
      yanked: v.yanked ?? false,
      platforms: {
        "windows-x86_64": {
          file: `builds/${name}`,
          size_bytes: fs.statSync(archive).size,
          sha256: sha256(archive),
          client_exe: CLIENT_EXE,
        },
      },
    };
  });
  const manifest = {
    schema_version: 1,
    product: { id: "quillhaven", name: "Quillhaven" },
    generated_at: "2026-12-01T12:00:00Z",
    channels: {},
    versions: entries,
  };
  fs.writeFileSync(path.join(root, "manifest.json"), JSON.stringify(manifest, null, 2));
  return { root, manifest };
}

// Starts the release server on 127.0.0.1 with its own throw-away authority. `faults` are the
// server's fault options, e.g. ["--fault-path", "slow-", "--stall-after", "300000"].
export async function serveRelease(root, faults = []) {
  const tlsDir = `${root}-tls`;
  const child = spawn(releaseServerBin, ["--root", root, "--tls-dir", tlsDir, ...faults], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`release server printed nothing in 15 s\n${stderr}`)), 15_000);
    lines.once("line", (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`release server exited (${code})\n${stderr}`));
    });
  });
  lines.on("line", () => {});
  const m = /^listening (\S+) ca=(\S+)$/.exec(line.trim());
  if (!m) throw new Error(`unexpected release server line: ${line}`);
  return {
    baseUrl: m[1],
    caFile: m[2],
    async stop() {
      await stopChild(child, exited);
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(tlsDir, { recursive: true, force: true });
    },
  };
}

// Records every text that each row's install status line shows, in order, including texts
// that last less than a frame (the last one is read off the removed node).
export function recordStatusTexts() {
  const seen = {};
  Object.defineProperty(window, "__qhStatusTexts", { value: seen });
  const versionOf = (node) => node?.closest?.("[data-version]")?.getAttribute("data-version");
  const push = (version, text) => {
    if (!version) return;
    const list = (seen[version] ??= []);
    if (list.at(-1) !== text) list.push(text);
  };
  const statusOf = (node) =>
    node.nodeType === 1 ? (node.matches("[data-testid=install-status]") ? node : node.querySelector("[data-testid=install-status]")) : null;
  const start = () =>
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "characterData") {
          const el = r.target.parentElement;
          if (el?.matches("[data-testid=install-status]")) push(versionOf(el), r.oldValue);
        } else {
          for (const n of r.removedNodes) {
            const el = statusOf(n);
            if (el) push(versionOf(r.target) ?? versionOf(el), el.textContent);
          }
        }
      }
    }).observe(document.documentElement, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
  if (document.documentElement) start();
  else document.addEventListener("DOMContentLoaded", start);
}

export const row = (version) => `[data-version="${version}"]`;

export async function statusOf(page, version) {
  const el = await page.$(`${row(version)} [data-testid=install-status]`);
  return el ? (await el.textContent()).trim() : null;
}

export async function waitStatus(page, version, pattern, timeout = 15000) {
  return waitFor(
    async () => {
      const s = await statusOf(page, version);
      return s !== null && pattern.test(s) ? s : null;
    },
    { timeout, what: `status of ${version} matching ${pattern}` },
  );
}

// The button a row offers: "Download", "Cancel" or "Play".
export async function rowAction(page, version) {
  for (const [id, label] of [["row-download", "Download"], ["row-cancel", "Cancel"], ["row-play", "Play"]]) {
    if (await page.$(`${row(version)} [data-testid=${id}]`)) return label;
  }
  return null;
}

export async function waitAction(page, version, label, timeout = 20000) {
  await waitFor(async () => (await rowAction(page, version)) === label, { timeout, what: `${version} to offer ${label}` });
}

