#!/usr/bin/env bash
# Publishing benchmark: quillhaven-publish adding a version to a release folder against peer
# chains that do the same work on the same build, all pinned to the same cores (CPUS, default
# 0-3; the tool and 7zz get -mmt/--jobs of that many):
#   zip       a build shaped like a game build (bench_make_build: TOTAL_MIB MiB in FILES files);
#             peer `7zz a -tzip -mm=Deflate -mx=5`, then sha256sum of the archive
#   7z        the same build; peer `7zz a -t7z -m0=lzma2 -mx=SEVENZ_LEVEL` (5), then sha256sum of
#             the archive
#   packaged  PACKAGED_FILES files of 4 KiB in nested folders; peer `find | xargs -P4 sha256sum`,
#             then `cp -r` of the folder into a store layout
# Each round runs the tool and the peer chain once each, alternately, each after a sync, with a
# fresh release folder; the medians over ROUNDS are compared. Peak memory is the largest RSS.
#   bench/publish/run.sh [--quick]   (build first; defaults 2048 MiB, 2000 files, 100,000
#                                     packaged files, 3 rounds; --quick: 48 MiB, 200 files,
#                                     3,000 packaged files, 7z level 1, 1 round)
# ONLY=zip, ONLY=7z or ONLY=packaged runs one case.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
TOTAL_MIB=${TOTAL_MIB:-2048}
FILES=${FILES:-2000}
PACKAGED_FILES=${PACKAGED_FILES:-100000}
ROUNDS=${ROUNDS:-3}
SEVENZ_LEVEL=${SEVENZ_LEVEL:-5}
CPUS=${CPUS-0-3}
if [ "${1:-}" = "--quick" ]; then TOTAL_MIB=48; FILES=200; PACKAGED_FILES=3000; ROUNDS=1; SEVENZ_LEVEL=1; fi
WORK=${WORK:-$(mktemp -d /tmp/qh-bench-publish.XXXXXX)}
trap 'rm -rf "$WORK"' EXIT

for tool in 7zz sha256sum find xargs cp taskset python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
if [ -n "$CPUS" ]; then
    CORES=$(taskset -c "$CPUS" nproc)
    pin() { taskset -c "$CPUS" "$@"; }
else
    CORES=$(nproc)
    pin() { "$@"; }
fi
echo "load: $(uptime)"
echo "pinned to cores: ${CPUS:-none} ($CORES threads for the tool and 7zz)"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tool_once() {  # build format; prints "seconds peak_kib artifact_bytes"
    local build=$1 format=$2 rel="$WORK/release" t0 t1 bytes
    rm -rf "$rel"
    sync
    t0=$(now)
    pin /usr/bin/time -f '%M' -o "$WORK/rss" "$BIN/quillhaven-publish" --release "$rel" --version 1.0.0 \
        --channel qa --build "$build" --as "$format" --client-exe bin/quillhaven-client --jobs "$CORES" --7z-level "$SEVENZ_LEVEL" \
        >"$WORK/tool.out" 2>"$WORK/tool.err" || { cat "$WORK/tool.err" >&2; exit 1; }
    t1=$(now)
    if [ "$format" = packaged ]; then
        bytes=$(du -sb "$rel/store" | cut -f1)
    else
        bytes=$(stat -c %s "$rel"/1.0.0/*."$format")
    fi
    rm -rf "$rel"
    echo "$(secs "$t0" "$t1") $(cat "$WORK/rss") $bytes"
}

peer_once() {  # build format; prints "seconds peak_kib artifact_bytes"
    local build=$1 format=$2 out="$WORK/peer" t0 t1 bytes
    rm -rf "$out"
    mkdir -p "$out"
    sync
    t0=$(now)
    case $format in
        zip)
            (cd "$build" && pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" \
                7zz a -tzip -mm=Deflate -mx=5 -mmt="$CORES" "$out/build.zip" . >/dev/null)
            pin sha256sum "$out/build.zip" >/dev/null
            bytes=$(stat -c %s "$out/build.zip") ;;
        7z)
            (cd "$build" && pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" \
                7zz a -t7z -m0=lzma2 -mx="$SEVENZ_LEVEL" -mmt="$CORES" "$out/build.7z" . >/dev/null)
            pin sha256sum "$out/build.7z" >/dev/null
            bytes=$(stat -c %s "$out/build.7z") ;;
        packaged)
            (cd "$build" && find . -type f -print0 | pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" \
                xargs -0 -P4 -n 500 sha256sum >"$out/sums")
            pin cp -r "$build" "$out/store"
            bytes=$(du -sb "$out/store" | cut -f1) ;;
    esac
    t1=$(now)
    rm -rf "$out"
    echo "$(secs "$t0" "$t1") $(cat "$WORK/peer-rss") $bytes"
}

run_case() {  # kind build
    local kind=$1 build=$2 r s kib bytes tool_t="" peer_t="" tool_peak=0 peer_peak=0 tool_bytes peer_bytes
    for r in $(seq "$ROUNDS"); do
        read -r s kib bytes < <(tool_once "$build" "$kind")
        tool_t+="$s "; tool_bytes=$bytes
        [ "$kib" -gt "$tool_peak" ] && tool_peak=$kib
        read -r s kib bytes < <(peer_once "$build" "$kind")
        peer_t+="$s "; peer_bytes=$bytes
        [ "$kib" -gt "$peer_peak" ] && peer_peak=$kib
    done
    local tm pm
    tm=$(printf '%s\n' $tool_t | median)
    pm=$(printf '%s\n' $peer_t | median)
    printf '%-8s peer chain          %7.2f s  (%s)  output %d MiB  peak RSS %d KiB\n' "$kind" "$pm" "${peer_t% }" \
        $((peer_bytes / 1048576)) "$peer_peak"
    printf '%-8s quillhaven-publish  %7.2f s  (%s)  output %d MiB  peak RSS %d KiB\n' "$kind" "$tm" "${tool_t% }" \
        $((tool_bytes / 1048576)) "$tool_peak"
    printf '%-8s ratio tool / peers  %.2f\n' "$kind" "$(awk -v a="$tm" -v b="$pm" 'BEGIN { print a / b }')"
}

if [ -z "${ONLY:-}" ] || [ "$ONLY" != packaged ]; then
    echo "making a ${TOTAL_MIB} MiB build of ${FILES} files in $WORK" >&2
    "$BIN/bench_make_build" --out "$WORK/build" --client "$BIN/quillhaven-demo-client" \
        --total-mib "$TOTAL_MIB" --files "$FILES" >&2
    for kind in zip 7z; do
        [ -z "${ONLY:-}" ] || [ "$ONLY" = "$kind" ] && run_case "$kind" "$WORK/build"
    done
    rm -rf "$WORK/build"
fi
if [ -z "${ONLY:-}" ] || [ "$ONLY" = packaged ]; then
    echo "making $PACKAGED_FILES files of 4 KiB in $WORK" >&2
    python3 "$(dirname "$0")/make_files.py" "$WORK/files" "$PACKAGED_FILES" 4096 "$BIN/quillhaven-demo-client"
    run_case packaged "$WORK/files"
fi
