#!/usr/bin/env bash
# Start-up and idle memory of the launcher against two peers, alternated under one Xvfb: a bare
# WebKitGTK window with WebKit's defaults (bare_window.c: one page from a custom scheme that
# posts one message), and the fair peer (fair_window.c): a window with the launcher's web-view
# set-up and settings showing the launcher's own page (PAGE_DIR, ui/dist) with no back end.
#   start-up: from the start of the process to the page's first command (the launcher's
#             "page call" log line; the peers' "page message" line);
#   idle memory: PSS of the process and all its descendants (the WebKit processes),
#             IDLE seconds after that first command.
# Prints the medians of ROUNDS alternated runs and the ratios launcher / peer for each peer.
# Targets against the fair peer: start-up and idle memory at most 1.0.
#   bench/startup/run.sh [--quick]     (build first; --quick: 1 round, 1 s idle)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
ROUNDS=${ROUNDS:-7}
IDLE=${IDLE:-10}
PAGE_DIR=${PAGE_DIR:-$ROOT/ui/dist}
[ -f "$PAGE_DIR/index.html" ] || { echo "no page build in $PAGE_DIR (cd ui && npm run build)" >&2; exit 1; }
if [ "${1:-}" = "--quick" ]; then ROUNDS=1; IDLE=1; fi
WORK=$(mktemp -d /tmp/qh-bench-startup.XXXXXX)
XVFB_PID=
RUN_PID=
cleanup() {
    [ -n "$RUN_PID" ] && kill -- -"$RUN_PID" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
mkdir -p "$WORK/home" "$WORK/data" "$WORK/run"
chmod 700 "$WORK/run"
export DISPLAY=":$(cat "$WORK/display")" HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
    XDG_RUNTIME_DIR="$WORK/run" XDG_CACHE_HOME="$WORK/home/.cache" NO_COLOR=1 NO_AT_BRIDGE=1
unset LAUNCHER_LOG

descendants() {
    echo "$1"
    local c
    for c in $(pgrep -P "$1" || true); do descendants "$c"; done
}
pss_kib() {  # PSS of a process and its descendants, in KiB
    local total=0 p v
    for p in $(descendants "$1"); do
        v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
epoch_of_log_line() {  # the RFC 3339 time that opens a log line, as epoch seconds
    date -u -d "$(cut -d' ' -f1 <<<"$1")" +%s.%N
}

# One start of `kind`; prints "seconds pss_kib".
one_run() {
    local kind=$1 out="$WORK/out-$1" t0 t1="" line
    rm -f "$out"
    t0=$(date +%s.%N)
    case $kind in
        bare) setsid "$BIN/bench_bare_window" >"$out" 2>&1 & ;;
        fair) setsid "$BIN/bench_fair_window" "$PAGE_DIR" >"$out" 2>&1 & ;;
        launcher) setsid "$BIN/quillhaven-launcher" >"$out" 2>&1 & ;;
    esac
    RUN_PID=$!
    for _ in $(seq 600); do
        case $kind in
            bare | fair) line=$(grep -m1 '^page message ' "$out" 2>/dev/null || true)
                  [ -n "$line" ] && t1=${line#page message } ;;
            launcher) line=$(grep -m1 'page call' "$out" 2>/dev/null || true)
                  [ -n "$line" ] && t1=$(epoch_of_log_line "$line") ;;
        esac
        [ -n "$t1" ] && break
        kill -0 "$RUN_PID" 2>/dev/null || break
        sleep 0.02
    done
    if [ -z "$t1" ]; then
        echo "$kind: no page command within 12 s" >&2
        cat "$out" >&2
        exit 1
    fi
    sleep "$IDLE"
    local pss
    pss=$(pss_kib "$RUN_PID")
    kill -- -"$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
    RUN_PID=
    awk -v a="$t0" -v b="$t1" -v m="$pss" 'BEGIN { printf "%.4f %d\n", b - a, m }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load: $(uptime)"
# One start of each first, not counted: profiles, font and shader caches get made once.
one_run bare >/dev/null
one_run fair >/dev/null
one_run launcher >/dev/null
: >"$WORK/bare.txt"
: >"$WORK/fair.txt"
: >"$WORK/launcher.txt"
for _ in $(seq "$ROUNDS"); do
    one_run bare >>"$WORK/bare.txt"
    one_run fair >>"$WORK/fair.txt"
    one_run launcher >>"$WORK/launcher.txt"
done
bt=$(cut -d' ' -f1 "$WORK/bare.txt" | median)
ft=$(cut -d' ' -f1 "$WORK/fair.txt" | median)
lt=$(cut -d' ' -f1 "$WORK/launcher.txt" | median)
bm=$(cut -d' ' -f2 "$WORK/bare.txt" | median)
fm=$(cut -d' ' -f2 "$WORK/fair.txt" | median)
lm=$(cut -d' ' -f2 "$WORK/launcher.txt" | median)
awk -v bt="$bt" -v ft="$ft" -v lt="$lt" -v bm="$bm" -v fm="$fm" -v lm="$lm" -v n="$ROUNDS" -v idle="$IDLE" 'BEGIN {
    printf "peers: bare = WebKit defaults, one-line page; fair = the web-view settings and page of the launcher, no back end\n"
    printf "startup  %d rounds  launcher %.3f s  bare %.3f s  ratio %.3f  fair %.3f s  ratio %.3f (target at most 1.0)\n", n, lt, bt, lt / bt, ft, lt / ft
    printf "idle PSS %d s after  launcher %d KiB  bare %d KiB  ratio %.3f  fair %d KiB  ratio %.3f (target at most 1.0)\n", idle, lm, bm, lm / bm, fm, lm / fm }'
