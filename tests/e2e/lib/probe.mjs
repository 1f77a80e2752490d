// Asks a fresh back end, over the bridge's own protocol, which commands this build can run.
// Only two answers mean "missing": an unknown command, and a command whose shared state the back
// end does not register. Every other answer, failures included, counts as available.
import { startBridge, UNREACHABLE_URL } from "./bridge.mjs";

const PROBE_ARGS = {
  "plugin:app|version": {},
  get_config: {},
  get_paths: {},
  get_data_size: {},
  set_manifest_url: { url: UNREACHABLE_URL },
  set_channel: { channel: "qa" },
  set_use_steam: { enabled: true },
  fetch_manifest: { force: true },
  check_launcher_update: {},
  apply_launcher_update: {},
  open_versions_folder: {},
  open_logs_folder: {},
  create_diagnostics_bundle: {},
  uninstall_launcher: { removeData: false },
};

const MISSING = [/^Command \S+ not found$/, /state not managed/];

export async function probeCommands(commands) {
  const bridge = await startBridge({});
  const abort = new AbortController();
  try {
    // A browser names the page's origin; this client must say it itself.
    const first = await fetch(bridge.url, { redirect: "manual", headers: { Origin: bridge.origin } });
    const cookie = (first.headers.get("set-cookie") ?? "").split(";")[0];
    const headers = { Cookie: cookie, Origin: bridge.origin };
    const events = await fetch(`${bridge.origin}/__qh/events`, { headers, signal: abort.signal });
    if (!events.ok) throw new Error(`event stream answered HTTP ${events.status}`);

    const answers = new Map();
    let ready;
    const isReady = new Promise((r) => (ready = r));
    (async () => {
      const decoder = new TextDecoder();
      let buffer = "";
      for await (const chunk of events.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let cut;
        while ((cut = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, cut).trim();
          buffer = buffer.slice(cut + 1);
          if (!line.startsWith("data:")) continue;
          const msg = JSON.parse(line.slice(5));
          if (msg.kind === "ready") ready();
          else if (msg.kind === "resolve" || msg.kind === "reject") answers.set(msg.call, msg);
        }
      }
    })().catch(() => {});
    await isReady;

    const result = {};
    let call = 0;
    for (const cmd of commands) {
      const id = ++call;
      const res = await fetch(`${bridge.origin}/__qh/invoke`, {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/json" },
        body: JSON.stringify({ call: id, cmd, args: PROBE_ARGS[cmd] ?? {} }),
      });
      if (res.status !== 204) throw new Error(`invoke ${cmd} answered HTTP ${res.status}`);
      const end = Date.now() + 20_000;
      while (!answers.has(id) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      const answer = answers.get(id);
      if (!answer) {
        result[cmd] = "no answer in 20 s";
        continue;
      }
      const text = answer.kind === "reject" ? String(answer.value?.message ?? answer.value) : "";
      result[cmd] = MISSING.some((re) => re.test(text)) ? text : null;
    }
    return result;
  } finally {
    abort.abort();
    await bridge.stop();
  }
}
