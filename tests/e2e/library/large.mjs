// A channel at a real catalog's size: a manifest of many versions (no archives behind them;
// the Library only lists them) and installs put straight into the data root.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { tempDir } from "../lib/env.mjs";
import { CLIENT_EXE, gameClientBin } from "./fixture.mjs";

// "1.<i>.0", newest first, every one on channel "qa".
export const largeVersion = (i) => `1.${i}.0`;

export function writeLargeRelease(count) {
  const root = tempDir("release-large");
  const day = 24 * 3600 * 1000;
  const versions = [];
  for (let i = count - 1; i >= 0; i--) {
    versions.push({
      version: largeVersion(i),
      channel: "qa",
      released_at: new Date(Date.UTC(2020, 0, 1) + i * day).toISOString().replace(".000Z", "Z"),
      release_notes_md: i % 3 === 0 ? `## ${largeVersion(i)}\n- fixes\n- more fixes` : null,
      yanked: i % 97 === 0,
      platforms: {
        "windows-x86_64": {
          file: `builds/${largeVersion(i)}.zip`,
          size_bytes: 100_000_000 + i,
          sha256: i.toString(16).padStart(64, "0"),
          client_exe: CLIENT_EXE,
        },
      },
    });
  }
  const manifest = {
    schema_version: 1,
    product: { id: "quillhaven", name: "Quillhaven" },
    generated_at: "2026-12-01T12:00:00Z",
    channels: {},
    versions,
  };
  fs.writeFileSync(path.join(root, "manifest.json"), JSON.stringify(manifest));
  return { root, manifest };
}

// Installed versions with the stand-in client, linked from one copy of it.
export function installMany(dataRoot, versions) {
  // Beside the data root, so that the launcher sees only its own files there.
  const shared = path.join(path.dirname(dataRoot), "client-copy");
  fs.copyFileSync(gameClientBin, shared);
  fs.chmodSync(shared, 0o755);
  for (const version of versions) {
    const dir = path.join(dataRoot, "versions", version);
    fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
    fs.linkSync(shared, path.join(dir, CLIENT_EXE));
    const record = {
      version,
      platform: "windows-x86_64",
      sha256: "0".repeat(64),
      installed_at: "2026-12-01T10:00:00+00:00",
      source_url: `https://127.0.0.1:9/builds/${version}.zip`,
      client_exe: CLIENT_EXE,
    };
    fs.writeFileSync(path.join(dir, ".install.json"), JSON.stringify(record));
  }
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// A packaged version: its package manifest at <version>/package.json and one store object per
// file under store/, the stand-in client among them, `files` small data files beside it.
export function writePackagedRelease(version, files) {
  const root = tempDir("release-packaged");
  const entries = [];
  const put = (relPath, bytes) => {
    const sha = sha256(bytes);
    fs.mkdirSync(path.join(root, "store", sha.slice(0, 2)), { recursive: true });
    fs.writeFileSync(path.join(root, "store", sha.slice(0, 2), sha), bytes);
    entries.push({ path: relPath, size_bytes: bytes.length, sha256: sha });
  };
  put(CLIENT_EXE, fs.readFileSync(gameClientBin));
  for (let i = 0; i < files; i++) put(`data/${String(Math.floor(i / 1000)).padStart(3, "0")}/${i}.txt`, Buffer.from(`file ${i}\n`));
  fs.mkdirSync(path.join(root, version));
  fs.writeFileSync(
    path.join(root, version, "package.json"),
    JSON.stringify({ schema_version: 1, version, platform: "windows-x86_64", files: entries }),
  );
  const manifest = {
    schema_version: 1,
    product: { id: "quillhaven", name: "Quillhaven" },
    generated_at: "2026-12-01T12:00:00Z",
    channels: {},
    versions: [
      {
        version,
        channel: "qa",
        released_at: "2026-11-20T10:00:00Z",
        release_notes_md: null,
        yanked: false,
        platforms: { "windows-x86_64": { package_manifest: `${version}/package.json`, client_exe: CLIENT_EXE } },
      },
    ],
  };
  fs.writeFileSync(path.join(root, "manifest.json"), JSON.stringify(manifest));
  return { root, packageBytes: fs.statSync(path.join(root, version, "package.json")).size };
}
