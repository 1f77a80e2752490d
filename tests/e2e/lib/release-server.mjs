// A small HTTPS release server on 127.0.0.1 with its own throw-away certificate authority.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { tempDir } from "./env.mjs";

let pki = null;

// One authority and one server certificate (for 127.0.0.1) per test run.
function makePki() {
  if (pki) return pki;
  const dir = tempDir("pki");
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/CN=Quillhaven test authority", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  fs.writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf");
  pki = {
    dir,
    caFile: path.join(dir, "ca.pem"),
    key: fs.readFileSync(path.join(dir, "server.key")),
    cert: fs.readFileSync(path.join(dir, "server.pem")),
  };
  return pki;
}

export function caFile() {
  return makePki().caFile;
}

export const sha256 = (buf) => crypto.createHash("sha256").update(buf).digest("hex");

export function gameVersion(version, releasedAt, extra = {}) {
  return {
    version,
    channel: "qa",
    released_at: releasedAt,
    release_notes_md: null,
    yanked: false,
    platforms: {
      "windows-x86_64": {
        file: `builds/${version}.zip`,
        size_bytes: 1024,
        sha256: "a".repeat(64),
        client_exe: "Quillhaven.exe",
      },
    },
    ...extra,
  };
}

export function manifest({ versions, launcher } = {}) {
  return {
    schema_version: 1,
    product: { id: "quillhaven", name: "Quillhaven" },
    generated_at: "2026-12-01T12:00:00Z",
    channels: { qa: { latest_version: "1.1.0" } },
    versions: versions ?? [gameVersion("1.1.0", "2026-11-20T10:00:00Z"), gameVersion("1.0.0", "2026-11-01T10:00:00Z")],
    ...(launcher ? { launcher } : {}),
  };
}

// routes: path -> { status, body, delayMs, chunkBytes, chunkDelayMs } (body: object for JSON,
// Buffer or string); with chunkDelayMs the body goes out chunkBytes at a time, that far apart.
export async function startReleaseServer(routes) {
  const { key, cert } = makePki();
  const requests = [];
  const holds = new Set();
  const server = https.createServer({ key, cert }, (req, res) => {
    const url = new URL(req.url, "https://127.0.0.1");
    requests.push(url.pathname);
    const route = routes[url.pathname];
    const send = () => {
      if (!route) {
        res.writeHead(404, { "Content-Type": "text/plain" });
        res.end("not found");
        return;
      }
      const body =
        Buffer.isBuffer(route.body) || typeof route.body === "string" ? route.body : JSON.stringify(route.body);
      res.writeHead(route.status ?? 200, {
        "Content-Type": typeof route.body === "object" && !Buffer.isBuffer(route.body) ? "application/json" : "application/octet-stream",
        "Content-Length": Buffer.byteLength(body),
      });
      if (!route.chunkDelayMs) {
        res.end(body);
        return;
      }
      const bytes = Buffer.from(body);
      const step = route.chunkBytes ?? 64 * 1024;
      let at = 0;
      const next = () => {
        holds.delete(t);
        if (res.destroyed) return;
        res.write(bytes.subarray(at, at + step));
        at += step;
        if (at >= bytes.length) res.end();
        else t = setTimeout(next, route.chunkDelayMs), holds.add(t);
      };
      let t = setTimeout(next, 0);
      holds.add(t);
    };
    if (route?.delayMs) {
      const t = setTimeout(send, route.delayMs);
      holds.add(t);
    } else send();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    port,
    baseUrl: `https://127.0.0.1:${port}/tooling/releases/`,
    routes,
    requests,
    async stop() {
      for (const t of holds) clearTimeout(t);
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
