// Many servers announced in the discovery folder at once, as other programs announce theirs.
// The answering ones are all served by one listener per port in this process; the others
// name a port nobody listens on, so their status queries are refused.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

export const announcedId = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
export const announcedName = (i) => `Announced ${i}`;
export const announcedPlayer = (i) => `Player of ${i}`;

function statusOf(i, port) {
  return {
    schema_version: 1,
    server_id: announcedId(i),
    name: announcedName(i),
    description: "",
    bind: "127.0.0.1",
    game_port: 20000 + 2 * (i % 10000),
    query_port: port,
    max_players: 8,
    player_count: 1,
    tick_rate_hz: 30,
    build_version: "1.2.0",
    uptime_seconds: 60,
    started_at: "2026-12-01T10:00:00Z",
    phase: "lobby",
    public_player_names: true,
    a2s_enabled: false,
    pid: process.pid,
    players: [
      { peer_id: 1, name: announcedPlayer(i), is_alive: true, is_ready: true, is_leader: true, joined_at: "2026-12-01T10:00:05Z", connected_seconds: 55 },
    ],
  };
}

// One loopback port for each index i, answering as announced server i. `onRequest(i)`, when
// set, hears of each request.
export async function startStatusFleet(indices) {
  const servers = [];
  const ports = new Map();
  const fleet = { ports, onRequest: null };
  try {
    for (const i of indices) {
      const server = http.createServer((req, res) => {
        fleet.onRequest?.(i);
        if (req.method !== "GET" || req.url !== "/status") {
          res.writeHead(404).end();
          return;
        }
        const body = JSON.stringify(statusOf(i, server.address().port));
        res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) }).end(body);
      });
      servers.push(server);
      await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
      ports.set(i, server.address().port);
    }
  } catch (err) {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
    throw err;
  }
  return Object.assign(fleet, {
    close: () =>
      Promise.all(
        servers.map((s) => {
          s.closeAllConnections();
          return new Promise((r) => s.close(r));
        }),
      ),
  });
}

function announcement(i, queryPort) {
  return {
    schema_version: 1,
    server_id: announcedId(i),
    name: announcedName(i),
    bind: "127.0.0.1",
    game_port: 20000 + 2 * (i % 10000),
    query_port: queryPort,
    pid: process.pid,
    started_at: `2026-12-01T10:00:00.${String(i).padStart(6, "0")}+00:00`,
    build_version: "1.2.0",
    max_players: 8,
    a2s_enabled: false,
  };
}

// Writes `count` discovery files into `dir`; server i answers on ports.get(i), the rest on
// port 1, where nothing listens.
export function writeAnnouncements(dir, count, ports = new Map()) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) {
    fs.writeFileSync(path.join(dir, `${announcedId(i)}.json`), JSON.stringify(announcement(i, ports.get(i) ?? 1)));
  }
}

// One silent announced server, id ANNOUNCED_ID, with `fields` in place of its own.
export const ANNOUNCED_ID = announcedId(0);
export function writeAnnouncement(dir, fields = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${ANNOUNCED_ID}.json`), JSON.stringify({ ...announcement(0, 1), ...fields }));
}

// In the page: scrolls the Servers screen from top to bottom, a view at a time, and gathers
// what was drawn on the way: every row's id and players cell, and the player chips' names.
// Run through executeAsyncScript; the last argument is its callback.
export function sweepServersScreen() {
  const done = arguments[arguments.length - 1];
  const scroller = document.querySelector("[data-testid=screen-scroll]");
  const rows = {};
  const chips = {};
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const gather = () => {
    for (const row of document.querySelectorAll("[data-testid=server-row]"))
      rows[row.getAttribute("data-server-id")] = row.querySelector("[data-testid=server-players]")?.textContent.trim();
    for (const block of document.querySelectorAll("[data-testid=player-block]"))
      chips[block.getAttribute("data-server-id")] = [...block.querySelectorAll("[data-testid=player-name]")].map((c) => c.textContent);
  };
  (async () => {
    scroller.scrollTop = 0;
    await frame();
    for (let guard = 0; guard < 100_000; guard++) {
      gather();
      const before = scroller.scrollTop;
      scroller.scrollTop = before + scroller.clientHeight * 0.9;
      await frame();
      if (scroller.scrollTop === before) break;
    }
    gather();
    done({ rows, chips, drawn: document.querySelectorAll("[data-testid=server-row]").length });
  })().catch((err) => done({ error: String(err) }));
}
