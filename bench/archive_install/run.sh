#!/usr/bin/env bash
# Archive install benchmark: the launcher (quillhaven-invoke install_version) against peer
# chains doing the same work on the same files (curl -o, then sha256sum, then an extractor),
# for a build shaped like a game build (bench_make_build: TOTAL_MIB MiB in FILES files, a few
# large packs and many small files), packed three ways:
#   zip      Deflate; peers bsdtar -xf and unzip
#   7z       as `7zz a` writes it by default (one solid folder, multithreaded LZMA2 stream);
#            peers bsdtar -xf and 7zz x
#   7z-many  LZMA2 -mx=1, many small folders; the same peers
# Each round runs every launcher and every peer chain once, one after another; the medians
# over ROUNDS rounds are compared with the fastest peer chain of the format. BEFORE_BIN=DIR
# adds a second build of the launcher (the one before a change), so that one run prints the
# ratio before and after. Launcher and peers run pinned to the same cores (CPUS, default
# 0-3; CPUS= runs unpinned). Peak memory is the largest RSS over all runs.
#   bench/archive_install/run.sh [--quick]   (build first; defaults 2048 MiB, 2000 files,
#                                             5 rounds; --quick: 24 MiB, 200 files, 1 round)
# RELEASE=DIR uses the release folder an earlier run kept (KEEP_RELEASE=DIR keeps it);
# ONLY=zip, ONLY=7z or ONLY=7z-many runs one case.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
TOTAL_MIB=${TOTAL_MIB:-2048}
FILES=${FILES:-2000}
ROUNDS=${ROUNDS:-5}
CPUS=${CPUS-0-3}
if [ "${1:-}" = "--quick" ]; then TOTAL_MIB=24; FILES=200; ROUNDS=1; fi
WORK=${WORK:-$(mktemp -d /tmp/qh-bench.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

for tool in curl sha256sum bsdtar unzip 7zz taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
pin() { if [ -n "$CPUS" ]; then taskset -c "$CPUS" "$@"; else "$@"; fi; }

echo "load: $(uptime)"
echo "pinned to cores: ${CPUS:-none}"
if [ -n "${RELEASE:-}" ]; then
    mkdir -p "$WORK"
    ln -s "$RELEASE" "$WORK/release"
else
echo "making a ${TOTAL_MIB} MiB build of ${FILES} files and its zip and 7z archives in $WORK" >&2
"$BIN/bench_make_build" --out "$WORK/build" --client "$BIN/quillhaven-demo-client" \
    --total-mib "$TOTAL_MIB" --files "$FILES" >&2
mkdir -p "$WORK/release/1.0.0" "$WORK/release/1.1.0" "$WORK/release/1.2.0"
(cd "$WORK/build" && 7zz a -tzip -mm=Deflate -mx=5 -mmt=3 "$WORK/release/1.0.0/build.zip" . >/dev/null)
(cd "$WORK/build" && 7zz a "$WORK/release/1.1.0/build.7z" . >/dev/null)
(cd "$WORK/build" && 7zz a -t7z -m0=lzma2 -mx=1 -mmt=3 "$WORK/release/1.2.0/build.7z" . >/dev/null)
rm -rf "$WORK/build"

artifact() {  # version file
    local f="$WORK/release/$1/$2"
    printf '{"version":"%s","channel":"qa","released_at":"2026-12-01T00:00:00Z","release_notes_md":"bench",' "$1"
    printf '"platforms":{"windows-x86_64":{"file":"%s/%s","size_bytes":%s,"sha256":"%s","client_exe":"bin/quillhaven-client"}}}' \
        "$1" "$2" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
}
{
    printf '{"schema_version":1,"product":{"id":"quillhaven","name":"Quillhaven"},"generated_at":"2026-12-16T00:00:00Z",'
    printf '"channels":{"qa":{"latest_version":"1.2.0"}},"versions":[%s,%s,%s]}\n' \
        "$(artifact 1.0.0 build.zip)" "$(artifact 1.1.0 build.7z)" "$(artifact 1.2.0 build.7z)"
} >"$WORK/release/manifest.json"
[ -n "${KEEP_RELEASE:-}" ] && cp -r "$WORK/release" "$KEEP_RELEASE"
fi
for v in 1.1.0 1.2.0; do
    echo "7z $v: $(7zz l -slt "$WORK/release/$v/build.7z" | grep -m2 -E '^(Method|Blocks) = ' | tr '\n' ' ')"
done

"$BIN/quillhaven-release-server" --root "$WORK/release" --tls-dir "$WORK/tls" --port-file "$WORK/port" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")
BASE="https://127.0.0.1:$PORT/"
CA="$WORK/tls/ca.pem"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

launcher_once() {  # bin version; prints "seconds peak_kib"
    local bin=$1 version=$2 data="$WORK/data" t0 t1
    rm -rf "$data"
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 "$bin/quillhaven-invoke" \
        set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' >/dev/null 2>&1
    t0=$(now)
    XDG_DATA_HOME="$data" SSL_CERT_FILE="$CA" NO_COLOR=1 pin /usr/bin/time -f '%M' -o "$WORK/rss" \
        "$bin/quillhaven-invoke" install_version "{\"version\":\"$version\",\"onEvent\":\"__CHANNEL__:1\"}" \
        >"$WORK/events" 2>/dev/null
    t1=$(now)
    grep -q '"type":"done"' "$WORK/events" || { echo "launcher install of $version failed" >&2; cat "$WORK/events" >&2; exit 1; }
    rm -rf "$data"
    echo "$(secs "$t0" "$t1") $(cat "$WORK/rss")"
}

peers_once() {  # extractor release-relative-file; prints "seconds extractor_peak_kib"
    local tool=$1 rel=$2 peer="$WORK/peer" t0 t1
    rm -rf "$peer"
    mkdir -p "$peer/out"
    t0=$(now)
    pin curl -s --cacert "$CA" -o "$peer/archive" "$BASE$rel"
    pin sha256sum "$peer/archive" >/dev/null
    case $tool in
        bsdtar) pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" bsdtar -xf "$peer/archive" -C "$peer/out" ;;
        unzip) pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" unzip -q "$peer/archive" -d "$peer/out" ;;
        7zz) pin /usr/bin/time -f '%M' -o "$WORK/peer-rss" 7zz x -y -o"$peer/out" "$peer/archive" >/dev/null ;;
    esac
    t1=$(now)
    [ -x "$peer/out/bin/quillhaven-client" ] || { echo "peer $tool did not unpack $rel" >&2; exit 1; }
    rm -rf "$peer"
    echo "$(secs "$t0" "$t1") $(cat "$WORK/peer-rss")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_case() {  # kind version release-relative-file peer...
    local kind=$1 version=$2 rel=$3
    shift 3
    local peers=("$@") launchers=("$BIN") names=(after)
    [ -n "${BEFORE_BIN:-}" ] && { launchers=("$BEFORE_BIN" "$BIN"); names=(before after); }
    declare -A times peak
    local r k s kib
    for r in $(seq "$ROUNDS"); do
        for k in "${!launchers[@]}"; do
            read -r s kib < <(launcher_once "${launchers[$k]}" "$version")
            times[l$k]+="$s "
            [ "$kib" -gt "${peak[l$k]:-0}" ] && peak[l$k]=$kib
        done
        for k in "${!peers[@]}"; do
            read -r s kib < <(peers_once "${peers[$k]}" "$rel")
            times[p$k]+="$s "
            [ "$kib" -gt "${peak[p$k]:-0}" ] && peak[p$k]=$kib
        done
    done
    local size best="" best_t=""
    size=$(stat -c %s "$WORK/release/$rel")
    for k in "${!peers[@]}"; do
        local m
        m=$(printf '%s\n' ${times[p$k]} | median)
        printf '%-7s %5d MiB  %d rounds  peer curl+sha256sum+%-6s %7.2f s  (%s)  extractor peak RSS %d KiB\n' \
            "$kind" $((size / 1048576)) "$ROUNDS" "${peers[$k]}" "$m" "${times[p$k]% }" "${peak[p$k]}"
        if [ -z "$best_t" ] || awk -v a="$m" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best=${peers[$k]}; best_t=$m; fi
    done
    for k in "${!launchers[@]}"; do
        local m
        m=$(printf '%s\n' ${times[l$k]} | median)
        awk -v kind="$kind" -v name="${names[$k]}" -v l="$m" -v p="$best_t" -v best="$best" -v rss="${peak[l$k]}" -v all="${times[l$k]% }" \
            'BEGIN { printf "%-7s launcher (%s) %7.2f s  (%s)  ratio %.3f to the fastest peer chain (%s)  launcher peak RSS %d KiB\n",
                     kind, name, l, all, l / p, best, rss }'
    done
}

[ "${ONLY:-zip}" = zip ] && run_case zip 1.0.0 1.0.0/build.zip bsdtar unzip
[ "${ONLY:-7z}" = 7z ] && run_case 7z 1.1.0 1.1.0/build.7z bsdtar 7zz
[ "${ONLY:-7z-many}" = 7z-many ] && run_case 7z-many 1.2.0 1.2.0/build.7z bsdtar 7zz
exit 0
