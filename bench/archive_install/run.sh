#!/usr/bin/env bash
# Archive install benchmark: the launcher (quillhaven-invoke install_version) against peer
# tools doing the same work on the same files (curl -o, then sha256sum, then bsdtar -xf),
# for a zip (Deflate) and a 7z (LZMA2, solid) of a build shaped like a game build: TOTAL_MIB
# MiB in FILES files, a few large packs and many small files (bench_make_build).
# Runs alternate launcher and peers ROUNDS times; prints the medians, the ratio
# launcher / peers and the launcher's peak memory (largest of all its runs).
#   bench/archive_install/run.sh [--quick]   (build first; defaults 2048 MiB, 2000 files,
#                                             3 rounds; --quick: 24 MiB, 200 files, 1 round)
# RELEASE=DIR uses the release folder an earlier run kept (KEEP_RELEASE=DIR keeps it), so
# that two builds of the launcher meet the same archives; ONLY=zip or ONLY=7z runs one case.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
TOTAL_MIB=${TOTAL_MIB:-2048}
FILES=${FILES:-2000}
ROUNDS=${ROUNDS:-3}
if [ "${1:-}" = "--quick" ]; then TOTAL_MIB=24; FILES=200; ROUNDS=1; fi
WORK=${WORK:-$(mktemp -d /tmp/qh-bench.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

echo "load: $(uptime)"
if [ -n "${RELEASE:-}" ]; then
    mkdir -p "$WORK"
    ln -s "$RELEASE" "$WORK/release"
else
echo "making a ${TOTAL_MIB} MiB build of ${FILES} files and its zip and 7z in $WORK" >&2
"$BIN/bench_make_build" --out "$WORK/build" --client "$BIN/quillhaven-demo-client" \
    --total-mib "$TOTAL_MIB" --files "$FILES" >&2
mkdir -p "$WORK/release/1.0.0" "$WORK/release/1.1.0"
(cd "$WORK/build" && 7zz a -tzip -mm=Deflate -mx=5 -mmt=3 "$WORK/release/1.0.0/build.zip" . >/dev/null)
(cd "$WORK/build" && 7zz a -t7z -m0=lzma2 -mx=1 -mmt=3 "$WORK/release/1.1.0/build.7z" . >/dev/null)
rm -rf "$WORK/build"

artifact() {  # version file
    local f="$WORK/release/$1/$2"
    printf '{"version":"%s","channel":"qa","released_at":"2026-12-01T00:00:00Z","release_notes_md":"bench",' "$1"
    printf '"platforms":{"windows-x86_64":{"file":"%s/%s","size_bytes":%s,"sha256":"%s","client_exe":"bin/quillhaven-client"}}}' \
        "$1" "$2" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
}
{
    printf '{"schema_version":1,"product":{"id":"quillhaven","name":"Quillhaven"},"generated_at":"2026-12-16T00:00:00Z",'
    printf '"channels":{"qa":{"latest_version":"1.1.0"}},"versions":[%s,%s]}\n' \
        "$(artifact 1.0.0 build.zip)" "$(artifact 1.1.0 build.7z)"
} >"$WORK/release/manifest.json"
[ -n "${KEEP_RELEASE:-}" ] && cp -r "$WORK/release" "$KEEP_RELEASE"
fi

"$BIN/quillhaven-release-server" --root "$WORK/release" --tls-dir "$WORK/tls" --port-file "$WORK/port" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")
BASE="https://127.0.0.1:$PORT/"
CA="$WORK/tls/ca.pem"

now() { date +%s.%N; }

launcher_once() {  # version; prints "seconds peak_kib"
    local version=$1 data="$WORK/data" t0 t1
    rm -rf "$data"
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 "$BIN/quillhaven-invoke" \
        set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' >/dev/null 2>&1
    t0=$(now)
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 /usr/bin/time -f '%M' -o "$WORK/rss" \
        "$BIN/quillhaven-invoke" install_version "{\"version\":\"$version\",\"onEvent\":\"__CHANNEL__:1\"}" \
        >"$WORK/events" 2>/dev/null
    t1=$(now)
    grep -q '"type":"done"' "$WORK/events" || { echo "launcher install of $version failed" >&2; cat "$WORK/events" >&2; exit 1; }
    rm -rf "$data"
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $(cat "$WORK/rss")"
}

peers_once() {  # release-relative file; prints seconds
    local rel=$1 peer="$WORK/peer" t0 t1
    rm -rf "$peer"
    mkdir -p "$peer/out"
    t0=$(now)
    curl -s --cacert "$CA" -o "$peer/archive" "$BASE$rel"
    sha256sum "$peer/archive" >/dev/null
    bsdtar -xf "$peer/archive" -C "$peer/out"
    t1=$(now)
    rm -rf "$peer"
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_case() {  # kind version release-relative-file
    local kind=$1 version=$2 rel=$3 l=() p=() peak=0 r
    for _ in $(seq "$ROUNDS"); do
        read -r secs kib < <(launcher_once "$version")
        l+=("$secs")
        [ "$kib" -gt "$peak" ] && peak=$kib
        p+=("$(peers_once "$rel")")
    done
    local lm pm size
    lm=$(printf '%s\n' "${l[@]}" | median)
    pm=$(printf '%s\n' "${p[@]}" | median)
    size=$(stat -c %s "$WORK/release/$rel")
    awk -v kind="$kind" -v mib=$((size / 1048576)) -v l="$lm" -v p="$pm" -v rss="$peak" -v n="$ROUNDS" \
        'BEGIN { printf "%-4s %6d MiB archive  %d rounds  launcher %7.2f s  peers %7.2f s  ratio %.3f  launcher peak RSS %d KiB\n",
                 kind, mib, n, l, p, l / p, rss }'
}

[ "${ONLY:-zip}" = zip ] && run_case zip 1.0.0 1.0.0/build.zip
[ "${ONLY:-7z}" = 7z ] && run_case 7z 1.1.0 1.1.0/build.7z
exit 0
