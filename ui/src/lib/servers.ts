import { batch, createMemo, createSignal, type Signal } from "solid-js";
import { api } from "./api";
import { errorMessage } from "./format";
import { newProfile, serverVersionsOf } from "./profileForm";
import type { InstalledVersion, ServerListing, ServerProfile, ServerStatus, ServerStatusPlayer } from "./types";

export const POLL_INTERVAL_MS = 2_000;
// Status queries a list's refresh has in flight at most: many announced servers must not
// flood the back end or the page with answers.
export const MAX_STATUS_QUERIES = 16;
export const SUCCESS_MS = 3_500;

// A server that ends this soon after its start did not come up: the page says so, once.
export const EARLY_EXIT_MS = 10_000;

// A clean end this soon is what a server that daemonises looks like: its first process exits
// and the launcher loses sight of the rest.
export const BACKGROUND_EXIT_MS = 1_000;

export function earlyExitText(name: string, status: string, ranMs = EARLY_EXIT_MS): string {
  const said = `"${name}" exited right after it started (${status}).`;
  if (status !== "exit code 0" || ranMs >= BACKGROUND_EXIT_MS) return said;
  return `${said} It may have gone to the background: a server must stay in the foreground.`;
}

export const NO_SERVER_VERSION = "Install a version with a server executable first.";

export function countsLine(servers: number, profiles: number): string {
  return `${servers} running · ${profiles} profile${profiles === 1 ? "" : "s"}`;
}

// A launcher row carries max_players 0 until its server has answered a status query.
export function playersCell(listing: ServerListing, status: ServerStatus | undefined): string {
  return status ? `${status.player_count}/${status.max_players}` : `—/${listing.max_players}`;
}

export function phaseCell(status: ServerStatus | undefined): string {
  return status?.phase ?? "—";
}

export function profilePorts(p: ServerProfile): string {
  return `${p.game_port ?? "auto"}/${p.query_port ?? "auto"}`;
}

export function playerChipText(p: ServerStatusPlayer): string {
  return p.name ?? `peer ${p.peer_id}`;
}

export function playerChipTooltip(p: ServerStatusPlayer): string {
  let text = `Joined ${p.joined_at} · ${p.connected_seconds}s connected`;
  if (!p.is_alive) text += " · dead";
  if (p.is_leader) text += " · leader";
  return text;
}

function sameListing(a: ServerListing, b: ServerListing): boolean {
  const keys = Object.keys(b) as (keyof ServerListing)[];
  return keys.length === Object.keys(a).length && keys.every((k) => a[k] === b[k]);
}

export function broadcastGoneText(name: string): string {
  return `Broadcast not sent: "${name}" is no longer running.`;
}

// The Dedicated Servers screen's state and actions, without its markup. Made when the
// screen is built; `dispose` when it is torn down stops the poll, and answers that come
// in afterwards change nothing.
export function createServersScreen() {
  const [profiles, setProfiles] = createSignal<ServerProfile[]>([]);
  const [installedVersions, setInstalledVersions] = createSignal<InstalledVersion[]>([]);
  // The list is reconciled by id: a listing that did not change keeps its object, so its row
  // is kept as drawn; one that changed is drawn anew.
  const [servers, setServerList] = createSignal<readonly ServerListing[]>([]);
  const byId = new Map<string, ServerListing>();
  function setServers(list: readonly ServerListing[]): readonly ServerListing[] {
    const kept = list.map((s) => {
      const old = byId.get(s.server_id);
      return old && sameListing(old, s) ? old : s;
    });
    byId.clear();
    for (const s of kept) byId.set(s.server_id, s);
    setServerList(kept);
    return kept;
  }
  // The last known status of each server. Answers come one at a time, thousands a refresh: the
  // map is changed in place, and one signal per drawn row redraws that row only.
  const statusMap = new Map<string, ServerStatus>();
  const [statusVersion, setStatusVersion] = createSignal(0);
  const statuses = (): ReadonlyMap<string, ServerStatus> => {
    statusVersion();
    return statusMap;
  };
  const statusSignals = new Map<string, Signal<ServerStatus | undefined>>();
  function statusOf(id: string): ServerStatus | undefined {
    let signal = statusSignals.get(id);
    if (!signal) {
      signal = createSignal<ServerStatus | undefined>(statusMap.get(id));
      statusSignals.set(id, signal);
    }
    return signal[0]();
  }
  // Servers whose status lists players, in list order: the player blocks.
  const [withPlayers, setWithPlayers] = createSignal<readonly ServerListing[]>([]);
  const listIndex = new Map<string, number>();
  const hasPlayers = (id: string) => (statusMap.get(id)?.players.length ?? 0) > 0;

  function setStatus(id: string, status: ServerStatus | undefined) {
    const had = hasPlayers(id);
    if (status) statusMap.set(id, status);
    else statusMap.delete(id);
    const has = hasPlayers(id);
    batch(() => {
      statusSignals.get(id)?.[1](status);
      setStatusVersion((v) => v + 1);
      if (had === has) return;
      const at = listIndex.get(id);
      if (at === undefined) return;
      const blocks = withPlayers().slice();
      // Placed by its index in the list, found by halving.
      let lo = 0;
      let hi = blocks.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if ((listIndex.get(blocks[mid].server_id) ?? 0) < at) lo = mid + 1;
        else hi = mid;
      }
      if (has) blocks.splice(lo, 0, servers()[at]);
      else if (blocks[lo]?.server_id === id) blocks.splice(lo, 1);
      setWithPlayers(blocks);
    });
  }
  const [errorText, setErrorText] = createSignal<string | null>(null);
  const [successText, setSuccessText] = createSignal<string | null>(null);
  const [editedProfile, setEditedProfile] = createSignal<ServerProfile | null>(null);
  const [editedIsNew, setEditedIsNew] = createSignal(false);
  const [broadcastServerId, setBroadcastServerId] = createSignal<string | null>(null);
  const serverVersions = createMemo(() => serverVersionsOf(installedVersions()));

  let live = true;
  let pollTimer: ReturnType<typeof setInterval> | undefined;
  const successTimers = new Set<ReturnType<typeof setTimeout>>();

  function showError(err: unknown) {
    if (!live) return;
    setErrorText(errorMessage(err));
    setSuccessText(null);
  }

  function showSuccess(text: string) {
    if (!live) return;
    setSuccessText(text);
    setErrorText(null);
    const timer = setTimeout(() => {
      successTimers.delete(timer);
      if (successText() === text) setSuccessText(null);
    }, SUCCESS_MS);
    successTimers.add(timer);
  }

  function clearBanners() {
    setErrorText(null);
    setSuccessText(null);
  }

  // Each new list asks each of its servers for its status once, at most MAX_STATUS_QUERIES at
  // a time: a server still waiting or being asked from an earlier list is not asked again.
  // Within a list's round the servers that answered last time go first, so that live ones show
  // their players while silent ones wait out their time-outs; rounds are served oldest first,
  // so that one of thousands outlasting the poll never leaves a server behind others asked
  // again and again. Each answer is shown as it comes; a failed query takes the server's
  // status away until a later one answers.
  const rounds: { ids: string[]; next: number }[] = [];
  const pending = new Set<string>();
  let asking = 0;

  function takeWaiting(): string | undefined {
    while (rounds.length > 0) {
      const round = rounds[0];
      if (round.next < round.ids.length) return round.ids[round.next++];
      rounds.shift();
    }
    return undefined;
  }

  function askNext() {
    while (live && asking < MAX_STATUS_QUERIES) {
      const id = takeWaiting();
      if (id === undefined) return;
      // A server that left the list meanwhile is not asked.
      if (!listIndex.has(id)) {
        pending.delete(id);
        continue;
      }
      asking += 1;
      api
        .queryDedicatedServer(id)
        .then(
          (status) => live && listIndex.has(id) && setStatus(id, status),
          () => live && setStatus(id, undefined),
        )
        .finally(() => {
          asking -= 1;
          pending.delete(id);
          askNext();
        });
    }
  }

  function refreshStatuses(list: readonly ServerListing[]) {
    const answered: string[] = [];
    const rest: string[] = [];
    for (const s of list) {
      const id = s.server_id;
      if (pending.has(id)) continue;
      pending.add(id);
      (statusMap.has(id) ? answered : rest).push(id);
    }
    if (answered.length + rest.length > 0) rounds.push({ ids: answered.concat(rest), next: 0 });
    askNext();
  }

  // A list answer never replaces one from a later request, so a slow tick cannot bring
  // back a server that a later list no longer has.
  let listRequests = 0;
  let listShown = 0;

  // Servers the page itself asked to end: their rows may go without a word.
  const stopped = new Set<string>();

  // Servers started from here that no list has shown yet: one that ends at once is never
  // listed, and must still be explained.
  const starting = new Map<string, ServerListing>();

  // A row of ours that went away by itself: the back end knows how the server ended.
  function explainGone(shown: readonly ServerListing[], listed: ReadonlySet<string>) {
    const previous = [...shown.filter((s) => s.source === "launcher" && !starting.has(s.server_id)), ...starting.values()];
    starting.clear();
    for (const gone of previous) {
      if (gone.source !== "launcher" || stopped.has(gone.server_id)) continue;
      if (listed.has(gone.server_id)) continue;
      api.dedicatedServerExit(gone.server_id).then(
        (exit) => {
          if (!live || !exit || exit.ran_ms > EARLY_EXIT_MS) return;
          setErrorText(earlyExitText(gone.profile_name ?? gone.name, exit.status, exit.ran_ms));
          setSuccessText(null);
        },
        () => {},
      );
    }
  }

  function showServers(list: ServerListing[], ticket: number) {
    if (!live || ticket < listShown) return;
    listShown = ticket;
    const listed = new Set(list.map((s) => s.server_id));
    explainGone(servers(), listed);
    const open = broadcastServerId();
    if (open !== null && !listed.has(open)) {
      const gone = servers().find((s) => s.server_id === open);
      setBroadcastServerId(null);
      setErrorText(broadcastGoneText(gone?.name ?? open));
      setSuccessText(null);
    }
    batch(() => {
      const shown = setServers(list);
      listIndex.clear();
      shown.forEach((s, i) => listIndex.set(s.server_id, i));
      for (const id of statusSignals.keys()) if (!listed.has(id)) statusSignals.delete(id);
      for (const id of statusMap.keys()) if (!listed.has(id)) statusMap.delete(id);
      setStatusVersion((v) => v + 1);
      setWithPlayers(shown.filter((s) => hasPlayers(s.server_id)));
    });
    refreshStatuses(list);
  }

  async function loadServers(): Promise<ServerListing[]> {
    const ticket = ++listRequests;
    const list = await api.listDedicatedServers();
    showServers(list, ticket);
    return list;
  }

  function reloadServers() {
    loadServers().catch(showError);
  }

  function reloadProfiles() {
    api.listServerProfiles().then((list) => live && setProfiles(list), showError);
  }

  // Overlapping ticks are allowed: a tick whose list is older than the one shown changes nothing.
  async function pollTick() {
    try {
      await loadServers();
    } catch (err) {
      console.error("servers poll:", errorMessage(err));
    }
  }

  function start() {
    reloadProfiles();
    api.listInstalled().then((list) => live && setInstalledVersions(list), showError);
    reloadServers();
    pollTimer = setInterval(() => void pollTick(), POLL_INTERVAL_MS);
  }

  function dispose() {
    live = false;
    clearInterval(pollTimer);
    for (const t of successTimers) clearTimeout(t);
    successTimers.clear();
  }

  async function startServer(profile: ServerProfile) {
    clearBanners();
    let listing: ServerListing;
    try {
      listing = await api.startDedicatedServer(profile);
    } catch (err) {
      showError(err);
      return;
    }
    starting.set(listing.server_id, listing);
    showSuccess(`Started "${profile.name}" on :${listing.game_port} (query :${listing.query_port})`);
    reloadServers();
  }

  async function stopServer(listing: ServerListing, graceful: boolean) {
    clearBanners();
    stopped.add(listing.server_id);
    try {
      await (graceful
        ? api.stopDedicatedServer(listing.server_id, true, 2)
        : api.stopDedicatedServer(listing.server_id, false));
    } catch (err) {
      showError(err);
      return;
    }
    showSuccess(`${graceful ? "Graceful shutdown" : "Force-killed"} ${listing.name}`);
    reloadServers();
  }

  async function deleteProfile(profile: ServerProfile) {
    try {
      await api.deleteServerProfile(profile.name);
    } catch (err) {
      showError(err);
      return;
    }
    reloadProfiles();
  }

  async function saveProfile(record: ServerProfile) {
    try {
      await api.saveServerProfile(record);
    } catch (err) {
      showError(err);
      return;
    }
    if (!live) return;
    closeEditor();
    reloadProfiles();
    showSuccess(`Saved profile "${record.name}"`);
  }

  async function sendBroadcast(message: string) {
    const id = broadcastServerId();
    if (id === null) return;
    try {
      await api.broadcastMessage(id, message);
    } catch (err) {
      showError(err);
      return;
    }
    showSuccess("Broadcast sent");
    if (live && broadcastServerId() === id) setBroadcastServerId(null);
  }

  async function kick(listing: ServerListing, peerId: number) {
    try {
      await api.kickPlayer(listing.server_id, peerId);
    } catch (err) {
      showError(err);
      return;
    }
    showSuccess(`Kicked peer ${peerId}`);
  }

  function openNewProfile() {
    const versions = serverVersions();
    if (versions.length === 0) {
      setErrorText(NO_SERVER_VERSION);
      return;
    }
    setEditedIsNew(true);
    setEditedProfile(newProfile(versions));
  }

  function openEditor(profile: ServerProfile) {
    setEditedIsNew(false);
    setEditedProfile({ ...profile });
  }

  function closeEditor() {
    setEditedProfile(null);
    setEditedIsNew(false);
  }

  const broadcastServer = () => {
    const id = broadcastServerId();
    return id === null ? undefined : servers().find((s) => s.server_id === id);
  };

  return {
    profiles,
    installedVersions,
    serverVersions,
    servers,
    statuses,
    statusOf,
    withPlayers,
    errorText,
    successText,
    editedProfile,
    editedIsNew,
    broadcastServerId,
    broadcastServer,
    start,
    dispose,
    pollTick,
    startServer,
    stopServer,
    deleteProfile,
    saveProfile,
    sendBroadcast,
    kick,
    openNewProfile,
    openEditor,
    closeEditor,
    openBroadcast: (listing: ServerListing) => setBroadcastServerId(listing.server_id),
    closeBroadcast: () => setBroadcastServerId(null),
  };
}

export type ServersScreen = ReturnType<typeof createServersScreen>;
