#!/usr/bin/env bash
# Packaged install against its fastest peer chain: a fresh install of a packaged version of
# OBJECTS store objects of KIB KiB (every object missing) against curl --parallel fetching the
# same objects and sha256sum -c checking them, from the sample release server in two settings:
# as it runs by default (HTTP/1.1 keep-alive) and with --delay-ms DELAY_MS added to each
# request (a real network's round trip). The launcher's time is the whole install_version
# process (linking and commit included) after an untimed fetch_manifest. Medians of ROUNDS
# rounds, launcher and peer alternating. Targets: launcher / peer at most 0.3 without the
# delay, at most 0.5 with it.
#   bench/packaged_install/peers.sh          (OBJECTS=2000 KIB=64 ROUNDS=3 DELAY_MS=35)
#   bench/packaged_install/peers.sh --quick  (60 objects, one round)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
if [ "${1:-}" = "--quick" ]; then
    OBJECTS=${OBJECTS:-60}
    KIB=${KIB:-4}
    ROUNDS=${ROUNDS:-1}
fi
OBJECTS=${OBJECTS:-2000}
KIB=${KIB:-64}
ROUNDS=${ROUNDS:-3}
DELAY_MS=${DELAY_MS:-35}
PARALLEL_MAX=${PARALLEL_MAX:-50}  # curl's own default
WORK=${PEERS_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qh-bench-peers.XXXXXX")}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib/release.sh"
for tool in curl sha256sum jq; do
    command -v "$tool" >/dev/null || { echo "peers.sh needs $tool" >&2; exit 1; }
done

echo "making a packaged version of $OBJECTS objects of $KIB KiB in $WORK" >&2
# The version also holds its client, version.txt and readme.txt.
"$BIN/quillhaven-make-release" --out "$WORK/release" --only 1.1.0 --packaged-files "$((OBJECTS - 3))" \
    --packaged-kib "$KIB" >/dev/null
jq -r '.files[].sha256' "$WORK/release/1.1.0/package.json" | sort -u >"$WORK/objects"
COUNT=$(wc -l <"$WORK/objects")

# The peer's inputs: one url/output pair per object for curl -K, and the sums to check.
peer_config() {  # BASE
    awk -v base="$1" -v out="$WORK/peer" \
        '{ printf "url = \"%sstore/%s/%s\"\noutput = \"%s/%s\"\n", base, substr($1, 1, 2), $1, out, $1 }' \
        "$WORK/objects" >"$WORK/curl.cfg"
    awk '{ printf "%s  %s\n", $1, $1 }' "$WORK/objects" >"$WORK/sums"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_setting() {  # NAME [server arguments...]
    local name=$1
    shift
    rm -f "$WORK/port"
    start_release_server "$@"
    peer_config "$BASE"
    : >"$WORK/$name.launcher" >"$WORK/$name.peer" >"$WORK/$name.rss"
    for round in $(seq "$ROUNDS"); do
        export XDG_DATA_HOME="$WORK/data-$name-$round"
        "$BIN/quillhaven-invoke" set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' \
            >"$WORK/manifest.out" 2>/dev/null || { echo "fetch_manifest failed" >&2; cat "$WORK/manifest.out" >&2; exit 1; }
        local t0 t1 t2 t3
        t0=$(now)
        /usr/bin/time -f '%M' -o "$WORK/rss" "$BIN/quillhaven-invoke" install_version \
            '{"version":"1.1.0","onEvent":"__CHANNEL__:1"}' >"$WORK/install.out" 2>/dev/null ||
            { echo "install failed" >&2; tail -n 3 "$WORK/install.out" >&2; exit 1; }
        t1=$(now)
        grep -q '"command":"install_version","resolve":null' "$WORK/install.out" ||
            { echo "install did not answer null" >&2; tail -n 3 "$WORK/install.out" >&2; exit 1; }
        rm -rf "$XDG_DATA_HOME"

        rm -rf "$WORK/peer" && mkdir -p "$WORK/peer"
        t2=$(now)
        curl --silent --no-progress-meter --show-error --fail --parallel --parallel-immediate --parallel-max "$PARALLEL_MAX" \
            --cacert "$WORK/tls/ca.pem" -K "$WORK/curl.cfg"
        (cd "$WORK/peer" && sha256sum --quiet -c "$WORK/sums")
        t3=$(now)
        rm -rf "$WORK/peer"
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$WORK/$name.launcher"
        awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.3f\n", b - a }' >>"$WORK/$name.peer"
        cat "$WORK/rss" >>"$WORK/$name.rss"
    done
    kill "$SERVER_PID"
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    local l p r
    l=$(median <"$WORK/$name.launcher")
    p=$(median <"$WORK/$name.peer")
    r=$(median <"$WORK/$name.rss")
    printf '%s\n' "$l $p $r" >"$WORK/$name.result"
}

echo "curl: $(curl --version | head -n 1)"
echo "peer: curl --parallel --parallel-immediate --parallel-max $PARALLEL_MAX -K <one url per object>, then sha256sum -c"
echo "launcher: quillhaven-invoke install_version into an empty store; medians of $ROUNDS rounds"
run_setting keepalive
run_setting delay --delay-ms "$DELAY_MS"
read -r L0 P0 R0 <"$WORK/keepalive.result"
read -r L1 P1 R1 <"$WORK/delay.result"
awk -v n="$COUNT" -v kib="$KIB" -v d="$DELAY_MS" -v l0="$L0" -v p0="$P0" -v r0="$R0" -v l1="$L1" -v p1="$P1" -v r1="$R1" \
    'BEGIN {
        printf "packaged install of %d objects of %d KiB against curl --parallel + sha256sum\n", n, kib;
        printf "  server keep-alive, no delay:       launcher %7.3f s  peer %7.3f s  ratio %.2f (target at most 0.3)  launcher peak RSS %d KiB\n", l0, p0, l0 / p0, r0;
        printf "  server keep-alive, --delay-ms %-4d  launcher %7.3f s  peer %7.3f s  ratio %.2f (target at most 0.5)  launcher peak RSS %d KiB\n", d, l1, p1, l1 / p1, r1;
    }'
