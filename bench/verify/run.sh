#!/usr/bin/env bash
# Verify benchmark: verify_version of an installed packaged version (TOTAL_MIB in FILES files,
# in nested folders, or FILES files of KIB KiB each) against its peers on the same files, in
# the same run, with a warm cache: one sha256sum over every file, four `sha256sum -c` over
# lists balanced by size (target for many small files: the launcher at most 1.0 of these),
# and four `openssl dgst -sha256` over the same lists. The launcher's time is that of the
# command alone (from the answer before it to its own answer), without start-up. Prints the
# times side by side, the ratios and the launcher's peak memory, which must not grow with the
# version's size (compare TOTAL_MIB=512 and 2048).
#   bench/verify/run.sh                      (FILES=100000 TOTAL_MIB=2048 by default; build first)
#   FILES=100000 KIB=4 bench/verify/run.sh   (a packaged version of many small files)
#   bench/verify/run.sh --quick              (500 files, 16 MiB: a few seconds; make test runs this)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
if [ "${1:-}" = "--quick" ]; then
    FILES=${FILES:-500}
    TOTAL_MIB=${TOTAL_MIB:-16}
fi
FILES=${FILES:-100000}
TOTAL_MIB=${TOTAL_MIB:-2048}
KIB=${KIB:-$(( TOTAL_MIB * 1024 / FILES ))}
[ "$KIB" -ge 1 ] || KIB=1
WORK=${WORK:-$(mktemp -d /tmp/qh-bench-verify.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib/release.sh"

echo "making a packaged version of $FILES files of $KIB KiB in $WORK (takes a while)" >&2
"$BIN/quillhaven-make-release" --out "$WORK/release" --only 1.1.0 --packaged-files "$FILES" --packaged-kib "$KIB" >/dev/null
start_release_server
echo "installing it" >&2
install_from_server 1.1.0 "$WORK/install.out"
kill "$SERVER_PID"; SERVER_PID=""
VERSION_DIR="$XDG_DATA_HOME/com.quillhaven.launcher/versions/1.1.0"
BYTES=$(find "$VERSION_DIR" -type f ! -name .install.json -printf '%s\n' | awk '{ s += $1 } END { print s }')

# Four check lists balanced by size: each file, largest first, to the list with fewest bytes.
(cd "$VERSION_DIR" && find . -type f ! -name .install.json -printf '%s %p\n') | sort -k1,1nr |
    awk -v dir="$WORK" '{ best = 0; for (i = 1; i < 4; i++) if (load[i] < load[best]) best = i;
                          load[best] += $1; sub(/^[0-9]+ /, ""); print > (dir "/list" best) }'
for i in 0 1 2 3; do (cd "$VERSION_DIR" && tr '\n' '\0' <"$WORK/list$i" | xargs -0 sha256sum) >"$WORK/sums$i"; done

# Warm the cache, then each side once.
find "$VERSION_DIR" -type f -print0 | xargs -0 cat >/dev/null
t0=$(now)
(cd "$VERSION_DIR" && find . -type f ! -name .install.json -print0 | xargs -0 sha256sum >/dev/null)
t1=$(now)
(cd "$VERSION_DIR" && for i in 0 1 2 3; do sha256sum -c --quiet "$WORK/sums$i" & done; wait)
t2=$(now)
if command -v openssl >/dev/null; then
    (cd "$VERSION_DIR" && for i in 0 1 2 3; do tr '\n' '\0' <"$WORK/list$i" | xargs -0 openssl dgst -sha256 >/dev/null & done; wait)
fi
t3=$(now)

# Each answer line is stamped as it arrives; get_paths answers just before verify starts.
/usr/bin/time -f '%M' -o "$WORK/rss" "$BIN/quillhaven-invoke" get_paths verify_version '{"version":"1.1.0"}' 2>/dev/null |
    while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done >"$WORK/verify.out"
grep -q '"command":"verify_version","resolve":{"ok":true' "$WORK/verify.out" ||
    { echo "verify did not answer ok" >&2; cat "$WORK/verify.out" >&2; exit 1; }
v0=$(awk '/"command":"get_paths"/ { print $1 }' "$WORK/verify.out")
v1=$(awk '/"command":"verify_version"/ { print $1 }' "$WORK/verify.out")

awk -v files="$FILES" -v mib=$((BYTES / 1048576)) -v a="$v0" -v b="$v1" -v c="$t0" -v d="$t1" -v e="$t2" -v f="$t3" \
    -v rss="$(cat "$WORK/rss")" \
    'BEGIN { l = b - a; p = d - c; q = e - d; o = f - e;
             printf "verify %d files, %d MiB  launcher %6.3f s  sha256sum %6.3f s  ratio %.3f  launcher peak RSS %d KiB\n",
                    files, mib, l, p, l / p, rss;
             printf "verify %d files, %d MiB  launcher %6.3f s  4x sha256sum -c %6.3f s  ratio %.3f (target at most 1.0)",
                    files, mib, l, q, l / q;
             if (o > 0.001) printf "  4x openssl dgst %6.3f s  ratio %.3f", o, l / o;
             printf "\n" }'
