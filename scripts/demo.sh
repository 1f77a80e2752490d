#!/usr/bin/env bash
# `make demo`: a sample release served on 127.0.0.1 over HTTPS by an authority made for this
# run alone, and the launcher on a throw-away data root that points at it. Closing the
# launcher (or Ctrl-C) stops the server and removes everything the demo made.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin

# The launcher's single-instance lock on this runtime folder (the launcher's own rule: the
# runtime folder when it is absolute, else /tmp). A launcher already open there would take the
# demo's start over and show its own data instead, so the demo stops before it makes anything.
instance_dir() {
  if [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
    echo "$XDG_RUNTIME_DIR/com.quillhaven.launcher"
  else
    echo "/tmp/com.quillhaven.launcher-$(id -u)"
  fi
}
refuse_if_launcher_open() {
  local lock
  lock="$(instance_dir)/instance.lock"
  [ -f "$lock" ] || return 0
  if ! flock -n "$lock" true 2>/dev/null; then
    echo "demo: a Quillhaven launcher is already open on this runtime folder ($(instance_dir));" \
      "close it first: the demo's launcher would only bring that window forward" >&2
    exit 1
  fi
}
refuse_if_launcher_open
# `--check`: only the check above, before `make demo` builds anything.
[ "${1:-}" = "--check" ] && exit 0

for tool in quillhaven-launcher quillhaven-make-release quillhaven-release-server; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is not built yet" >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY or WAYLAND_DISPLAY) to open the launcher's window on" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillhaven-demo.XXXXXX")
server_pid=""
# shellcheck source=demo_stop.sh
source scripts/demo_stop.sh
cleanup() {
  stop_demo_processes "$work"
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A payload in each archive, so that a download shows its progress for a moment even on loopback.
prefix="$work/prefix"
cmake --install build --prefix "$prefix" >/dev/null
launcher="$prefix/lib/quillhaven-launcher/quillhaven-launcher"

echo "demo: writing the sample release"
"$bin/quillhaven-make-release" --out "$work/release" --payload-mib 16 --7z-level 1 \
  --launcher-prefix "$prefix" >/dev/null

# The server makes its authority and certificate in the TLS folder, and prints
# "listening <base-url> ca=<ca.pem>" once it accepts connections.
"$bin/quillhaven-release-server" --root "$work/release" --tls-dir "$work/tls" --prefix /tooling/releases/ \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
line=""
for _ in $(seq 150); do
  line=$(head -n 1 "$work/server.out" 2>/dev/null || true)
  [ -n "$line" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! "$line" =~ ^listening\ (https://127\.0\.0\.1:[0-9]+/[^[:space:]]*)\ ca=(.+)$ ]]; then
  echo "demo: the release server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi
base_url=${BASH_REMATCH[1]}
ca_file=${BASH_REMATCH[2]}

data_home="$work/data"
mkdir -p "$data_home/com.quillhaven.launcher/config"
cat >"$data_home/com.quillhaven.launcher/config/settings.json" <<JSON
{
  "manifest_base_url": "$base_url",
  "channel": "qa"
}
JSON

echo "demo: release at $base_url (data root $data_home/com.quillhaven.launcher)"
# Only the launcher trusts the demo's authority; the loopback server is reached directly. The
# stand-in servers it starts show three players.
lock="$data_home/com.quillhaven.launcher/runtime/locks/launcher.lock"
# A runtime folder of the demo's own: the update's installer lands there and goes with the
# demo, and a launcher running outside the demo is not asked to take over.
mkdir -m 700 "$work/run"
updates() { cat "$data_home"/com.quillhaven.launcher/logs/launcher.log.* 2>/dev/null | grep -c "launcher update spawned" || true; }
status=0
seen=$(updates)
env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  XDG_DATA_HOME="$data_home" XDG_RUNTIME_DIR="$work/run" SSL_CERT_FILE="$ca_file" QH_SERVER_PLAYERS=3 \
  "$launcher" || status=$?
# After "Update now" the launcher exits and its relaunch script starts the new one about 6 s
# later, outside this script: the demo then lasts as long as that launcher holds its lock.
while [ "$(updates)" != "$seen" ]; do
  seen=$(updates)
  echo "demo: launcher updated; waiting for it to come back"
  for _ in $(seq 150); do
    flock -n "$lock" true 2>/dev/null || break
    sleep 0.1
  done
  while ! flock -n "$lock" true 2>/dev/null; do sleep 0.5; done
  status=0
done
exit $status
