#!/usr/bin/env bash
# Packaged install benchmark: install_version of a packaged version of FILES small files of
# which half are already in the store (a first version shares them), against cp -r of the
# same tree. Prints the objects requested (only the missing ones must be), the time of each
# side and the launcher's peak memory.
#   bench/packaged_install/run.sh     (FILES=10000 KIB=4 by default; build first)
# Not part of `make test`.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
FILES=${FILES:-10000}
KIB=${KIB:-4}
WORK=${WORK:-$(mktemp -d /tmp/qh-bench-packaged.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib/release.sh"

echo "making two packaged versions of $FILES files of $KIB KiB, every second one shared, in $WORK" >&2
"$BIN/quillhaven-make-release" --out "$WORK/release" --only 1.1.0,1.1.1 --packaged-files "$FILES" \
    --packaged-kib "$KIB" --packaged-changed-every 2 >/dev/null
start_release_server --request-log "$WORK/requests.log"
echo "installing the first version (not timed)" >&2
install_from_server 1.1.0 "$WORK/first.out"
: >"$WORK/requests.log"

t0=$(now)
/usr/bin/time -f '%M' -o "$WORK/rss" "$BIN/quillhaven-invoke" install_version \
    '{"version":"1.1.1","onEvent":"__CHANNEL__:1"}' >"$WORK/second.out" 2>/dev/null ||
    { echo "install of 1.1.1 failed" >&2; cat "$WORK/second.out" >&2; exit 1; }
t1=$(now)
VERSION_DIR="$XDG_DATA_HOME/com.quillhaven.launcher/versions/1.1.1"
t2=$(now)
cp -r "$VERSION_DIR" "$WORK/copy"
t3=$(now)

PLAN=$(grep -o '"type":"download_plan"[^}]*' "$WORK/second.out" | head -n 1)
OBJECTS=$(grep -c ' /store/' "$WORK/requests.log" || true)
OTHERS=$(grep -vc ' /store/' "$WORK/requests.log" || true)
echo "plan: {$PLAN}"
awk -v files="$FILES" -v objects="$OBJECTS" -v others="$OTHERS" -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" \
    -v rss="$(cat "$WORK/rss")" \
    'BEGIN { l = b - a; p = d - c;
             printf "packaged install of %d files: %d objects requested, %d other requests  launcher %6.2f s  cp -r %6.2f s  ratio %.1f  launcher peak RSS %d KiB\n",
                    files + 3, objects, others, l, p, l / p, rss }'

# The same install from an empty store against curl --parallel + sha256sum, with and without a
# delay per request.
"$ROOT/bench/packaged_install/peers.sh" "$@"
