#!/usr/bin/env bash
# Archive install benchmark: the launcher (quillhaven-invoke install_version) against peer
# tools doing the same work on the same files (curl -o, then sha256sum, then bsdtar -xf),
# for a zip and a 7z archive of about PAYLOAD_MIB MiB served by quillhaven-release-server.
# Prints both times, the ratio launcher / peers, and the launcher's peak memory.
#   bench/archive_install/run.sh            (PAYLOAD_MIB=1024 by default; build first)
# Not part of `make test`.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
PAYLOAD_MIB=${PAYLOAD_MIB:-1024}
WORK=${WORK:-$(mktemp -d /tmp/qh-bench.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

echo "making a release with a ${PAYLOAD_MIB} MiB payload in $WORK (takes a while)" >&2
"$BIN/quillhaven-make-release" --out "$WORK/release" --payload-mib "$PAYLOAD_MIB" --only 0.9.0,1.0.0 --7z-level 1 >/dev/null
"$BIN/quillhaven-release-server" --root "$WORK/release" --tls-dir "$WORK/tls" --port-file "$WORK/port" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")
BASE="https://127.0.0.1:$PORT/"
CA="$WORK/tls/ca.pem"

now() { date +%s.%N; }

run_case() {  # version file-in-release
    local version=$1 rel=$2 size
    size=$(stat -c %s "$WORK/release/$rel")
    # Launcher: settings and manifest first (not timed), then one timed install.
    local data="$WORK/data-$version"
    rm -rf "$data"
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 "$BIN/quillhaven-invoke" \
        set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' >/dev/null 2>&1
    local t0 t1 t2 t3
    t0=$(now)
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 /usr/bin/time -f '%M' -o "$WORK/rss" \
        "$BIN/quillhaven-invoke" install_version "{\"version\":\"$version\",\"onEvent\":\"__CHANNEL__:1\"}" \
        >"$WORK/events" 2>/dev/null
    t1=$(now)
    grep -q '"type":"done"' "$WORK/events" || { echo "launcher install of $version failed" >&2; cat "$WORK/events" >&2; exit 1; }
    # Peers: download, hash, extract, one after the other.
    local peer="$WORK/peer-$version"
    rm -rf "$peer"; mkdir -p "$peer/out"
    t2=$(now)
    curl -s --cacert "$CA" -o "$peer/archive" "$BASE$rel"
    sha256sum "$peer/archive" >/dev/null
    bsdtar -xf "$peer/archive" -C "$peer/out"
    t3=$(now)
    local launcher peers
    awk -v kind="${rel##*.}" -v mib=$((size / 1048576)) -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v rss="$(cat "$WORK/rss")" \
        'BEGIN { l = b - a; p = d - c;
                 printf "%-4s %6d MiB  launcher %6.2f s  peers %6.2f s  ratio %.3f  launcher peak RSS %d KiB\n", kind, mib, l, p, l / p, rss }'
    rm -rf "$data" "$peer"
}

run_case 0.9.0 0.9.0/quillhaven-0.9.0.zip
run_case 1.0.0 1.0.0/quillhaven-1.0.0.7z
