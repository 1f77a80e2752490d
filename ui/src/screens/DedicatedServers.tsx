import { For, Index, onCleanup, onMount, Show } from "solid-js";
import type { ServerListing, ServerStatus } from "../lib/types";
import {
  countsLine,
  createServersScreen,
  phaseCell,
  playerChipText,
  playerChipTooltip,
  playersCell,
  profilePorts,
} from "../lib/servers";
import MessageBanner from "../components/MessageBanner";
import ScreenDock from "../components/ScreenDock";
import { createVirtualList } from "../lib/virtual";
import BroadcastDialog from "./servers/BroadcastDialog";
import ProfileEditor from "./servers/ProfileEditor";
import { primaryButton, rowButton } from "./servers/styles";

const sectionHeading = "font-display text-xs uppercase tracking-[0.25em] text-neutral-400 mb-2";
const emptyLine = "text-xs italic text-neutral-500";
// A last resort: in a narrow window the less needed columns stack under the name instead.
const tableBox = "border border-neutral-800/80 rounded overflow-x-auto";
// Columns that a window narrower than the md breakpoint shows stacked under the name.
const wide = "max-md:hidden";
const stacked = "md:hidden mt-0.5 flex flex-wrap items-center gap-x-2 gap-y-0.5 font-mono";
const headCell = "px-3 py-1.5 font-mono font-normal text-left";
const bodyRow = "border-t border-neutral-800/60 hover:bg-neutral-900/30";
const cell = "px-3 py-1.5";
// Ports and pids stay on one line; versions and addresses, of any length, wrap, though not
// below the width of a short one (127.0.0.1 stays whole).
const mono = "font-mono whitespace-nowrap";
const monoText = "font-mono [overflow-wrap:anywhere]";

const KILL_TOOLTIP = "Force kill (no graceful shutdown — use Stop on launcher-owned servers)";

// "spaced" buttons keep a small gap to the one before them.
function RowButton(props: {
  kind: keyof typeof rowButton;
  spaced?: boolean;
  label: string;
  title?: string;
  onClick: () => void;
  testid: string;
}) {
  return (
    <button
      type="button"
      class={`${rowButton[props.kind]}${props.spaced ? " ml-1" : ""}`}
      title={props.title}
      onClick={() => props.onClick()}
      data-testid={props.testid}
    >
      {props.label}
    </button>
  );
}

function SourceBadge(props: { source: string }) {
  return (
    <span
      class={`px-1.5 py-0.5 rounded font-mono ${
        props.source === "launcher" ? "bg-red-900/40 text-red-200" : "bg-neutral-800/60 text-neutral-400"
      }`}
      data-testid="server-source"
    >
      {props.source}
    </span>
  );
}

// Keeps the room of the rows that are not drawn.
function Spacer(props: { height: number; columns: number }) {
  return (
    <Show when={props.height > 0}>
      <tr aria-hidden="true" style={{ height: `${props.height}px` }}>
        <td colSpan={props.columns} class="p-0" />
      </tr>
    </Show>
  );
}

function TableHead(props: { columns: string[]; stacked: string[] }) {
  return (
    <thead class="bg-neutral-900/60 text-neutral-400">
      <tr>
        <For each={props.columns}>
          {(c) => (
            <th class={`${headCell} ${c === "Actions" ? "text-right" : ""} ${props.stacked.includes(c) ? wide : ""}`}>{c}</th>
          )}
        </For>
      </tr>
    </thead>
  );
}

function PlayerBlock(props: { server: ServerListing; status: ServerStatus; onKick: (peerId: number) => void }) {
  return (
    <div class="ml-3 pl-3 border-l border-neutral-800/60" data-testid="player-block" data-server-id={props.server.server_id}>
      <div class="font-display text-[10px] uppercase tracking-[0.2em] text-neutral-400 mb-1 [overflow-wrap:anywhere]" data-testid="player-caption">
        {props.server.name} players
      </div>
      <div class="flex flex-wrap gap-1.5">
        <Index each={props.status.players}>
          {(player) => (
            <span
              class="inline-flex max-w-full items-center gap-1 px-1.5 py-0.5 text-[10px] rounded bg-neutral-900/60 border border-neutral-800/60 font-mono text-neutral-300"
              title={playerChipTooltip(player())}
              data-testid="player-chip"
            >
              <span class="min-w-0 break-all" data-testid="player-name">{playerChipText(player())}</span>
              <Show when={props.server.admin_available}>
                <button
                  type="button"
                  class="text-neutral-300 hover:text-red-300"
                  title="Kick"
                  aria-label="Kick"
                  onClick={() => props.onKick(player().peer_id)}
                  data-testid="player-kick"
                >
                  ×
                </button>
              </Show>
            </span>
          )}
        </Index>
      </div>
    </div>
  );
}

export default function DedicatedServers() {
  const screen = createServersScreen();
  onMount(screen.start);
  onCleanup(screen.dispose);

  // The list keeps one object per server id, so a poll updates rows in place instead of
  // drawing them anew, and a status answer touches its own row only.
  const statusOf = screen.statusOf;
  // Thousands of servers are listed at once: only the rows and player blocks in or near the
  // view are drawn.
  const rows = createVirtualList({ items: screen.servers, key: (s) => s.server_id, estimate: 29 });
  const blocks = createVirtualList({ items: screen.withPlayers, key: (s) => s.server_id, estimate: 50 });

  return (
    <div class="p-6 max-w-4xl">
      <div class="flex items-baseline justify-between gap-4 mb-5">
        <div class="flex flex-wrap items-baseline gap-x-3 min-w-0">
          <h1 class="font-display text-2xl tracking-wide text-neutral-100 whitespace-nowrap">Dedicated Servers</h1>
          <div class="font-sans text-xs text-neutral-400 whitespace-nowrap" data-testid="servers-counts">
            {countsLine(screen.servers().length, screen.profiles().length)}
          </div>
        </div>
        <button type="button" class={`${primaryButton} shrink-0`} onClick={screen.openNewProfile} data-testid="new-profile">
          New profile
        </button>
      </div>

      {/* Docked below the view: a message never covers a row's buttons, nor moves them. */}
      <Show when={screen.errorText() !== null || screen.successText() !== null}>
        <ScreenDock testid="servers-messages">
          <Show when={screen.errorText()}>
            <MessageBanner tone="error" size="xs" testid="error-banner">
              {screen.errorText()}
            </MessageBanner>
          </Show>
          <Show when={screen.successText()}>
            <MessageBanner tone="success" size="xs" testid="success-banner">
              {screen.successText()}
            </MessageBanner>
          </Show>
        </ScreenDock>
      </Show>

      <section class="mb-6" data-testid="running-section">
        <h2 class={sectionHeading}>Running</h2>
        <Show when={screen.servers().length > 0} fallback={<div class={emptyLine}>No servers running.</div>}>
          <div class={tableBox}>
            <table class="w-full text-xs" data-testid="running-table">
              <TableHead
                columns={["Name", "Source", "Ports", "Players", "Phase", "PID", "Actions"]}
                stacked={["Source", "Ports", "Phase", "PID"]}
              />
              <tbody ref={rows.anchor}>
                <Spacer height={rows.before()} columns={7} />
                <For each={rows.visible()}>
                  {(s) => {
                    const id = s.server_id;
                    return (
                        <tr class={bodyRow} ref={(el) => rows.measure(el, s)} data-server-id={id} data-testid="server-row">
                          <td class={`${cell} text-neutral-200 [overflow-wrap:anywhere]`}>
                            <span data-testid="server-name">{s.name}</span>
                            <div class={stacked} data-testid="server-stacked">
                              <SourceBadge source={s.source} />
                              <span class="text-neutral-400">
                                {s.game_port}/{s.query_port}
                              </span>
                              <span class="text-neutral-400">{phaseCell(statusOf(id))}</span>
                              <span class="text-neutral-400">pid {s.pid}</span>
                            </div>
                          </td>
                          <td class={`${cell} ${wide}`}>
                            <SourceBadge source={s.source} />
                          </td>
                          <td class={`${cell} ${mono} ${wide} text-neutral-400`}>
                            {s.game_port}/{s.query_port}
                          </td>
                          <td class={`${cell} ${mono} text-neutral-300`} data-testid="server-players">
                            {playersCell(s, statusOf(id))}
                          </td>
                          <td class={`${cell} ${mono} ${wide} text-neutral-400`} data-testid="server-phase">
                            {phaseCell(statusOf(id))}
                          </td>
                          <td class={`${cell} ${mono} ${wide} text-neutral-400`}>{s.pid}</td>
                          <td class={`${cell} text-right whitespace-nowrap`}>
                            <Show when={s.admin_available}>
                              <RowButton
                                kind="neutral"
                                label="Broadcast"
                                onClick={() => screen.openBroadcast(s)}
                                testid="server-broadcast"
                              />
                              <RowButton
                                kind="caution"
                                spaced
                                label="Stop"
                                onClick={() => void screen.stopServer(s, true)}
                                testid="server-stop"
                              />
                            </Show>
                            <RowButton
                              kind="danger"
                              spaced
                              title={KILL_TOOLTIP}
                              label="Kill"
                              onClick={() => void screen.stopServer(s, false)}
                              testid="server-kill"
                            />
                          </td>
                        </tr>
                    );
                  }}
                </For>
                <Spacer height={rows.after()} columns={7} />
              </tbody>
            </table>
          </div>
          <div ref={blocks.anchor} style={{ "padding-top": `${blocks.before()}px`, "padding-bottom": `${blocks.after()}px` }}>
            <For each={blocks.visible()}>
              {(s) => (
                <div class="pt-2" ref={(el) => blocks.measure(el, s)}>
                  <Show when={statusOf(s.server_id)}>
                    {(status) => <PlayerBlock server={s} status={status()} onKick={(peer) => void screen.kick(s, peer)} />}
                  </Show>
                </div>
              )}
            </For>
          </div>
        </Show>
      </section>

      <section data-testid="profiles-section">
        <h2 class={sectionHeading}>Profiles</h2>
        <Show
          when={screen.profiles().length > 0}
          fallback={<div class={emptyLine}>No profiles yet. Click "New profile" to create one.</div>}
        >
          <div class={tableBox}>
            <table class="w-full text-xs" data-testid="profiles-table">
              <TableHead
                columns={["Name", "Version", "Bind", "Ports", "Max", "Actions"]}
                stacked={["Version", "Bind", "Ports", "Max"]}
              />
              <tbody>
                <For each={screen.profiles()}>
                  {(p) => (
                    <tr class={bodyRow} data-testid="profile-row">
                      <td class={`${cell} text-neutral-200 [overflow-wrap:anywhere]`}>
                        <span data-testid="profile-row-name">{p.name}</span>
                        <div class={`${stacked} text-neutral-400`} data-testid="profile-stacked">
                          <span class="min-w-0 [overflow-wrap:anywhere]">{p.version}</span>
                          <span class="min-w-0 [overflow-wrap:anywhere]">{p.bind}</span>
                          <span>{profilePorts(p)}</span>
                          <span>max {p.max_players}</span>
                        </div>
                      </td>
                      <td class={`${cell} ${wide} text-neutral-400`}>
                        <div class={`${monoText} min-w-[12ch]`}>{p.version}</div>
                      </td>
                      <td class={`${cell} ${wide} text-neutral-400`}>
                        <div class={`${monoText} min-w-[9ch]`}>{p.bind}</div>
                      </td>
                      <td class={`${cell} ${mono} ${wide} text-neutral-400`} data-testid="profile-row-ports">
                        {profilePorts(p)}
                      </td>
                      <td class={`${cell} ${mono} ${wide} text-neutral-400`}>{p.max_players}</td>
                      <td class={`${cell} text-right whitespace-nowrap`}>
                        <RowButton
                          kind="go"
                          label="Start"
                          onClick={() => void screen.startServer(p)}
                          testid="profile-start"
                        />
                        <RowButton
                          kind="neutral"
                          spaced
                          label="Edit"
                          onClick={() => screen.openEditor(p)}
                          testid="profile-edit"
                        />
                        <RowButton
                          kind="danger"
                          spaced
                          label="Delete"
                          onClick={() => void screen.deleteProfile(p)}
                          testid="profile-delete"
                        />
                      </td>
                    </tr>
                  )}
                </For>
              </tbody>
            </table>
          </div>
        </Show>
      </section>

      <Show when={screen.editedProfile()} keyed>
        {(profile) => (
          <ProfileEditor
            profile={profile}
            isNew={screen.editedIsNew()}
            installedVersions={screen.serverVersions()}
            onCancel={screen.closeEditor}
            onSave={(record) => void screen.saveProfile(record)}
          />
        )}
      </Show>
      <Show when={screen.broadcastServer()}>
        {(server) => (
          <BroadcastDialog
            server={server()}
            onCancel={screen.closeBroadcast}
            onSend={(message) => void screen.sendBroadcast(message)}
          />
        )}
      </Show>
    </div>
  );
}
