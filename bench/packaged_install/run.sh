#!/usr/bin/env bash
# Packaged install benchmark: install_version of a packaged version of FILES small files in
# nested folders into an empty store, then of a second version that shares all but every
# CHANGED_EVERY-th file with it, against cp -r of the same tree. Prints, for each install, the
# objects requested, the time and the launcher's peak memory. Targets: the second install
# requests only the objects the first lacks and takes at most 0.2 of the first one's time.
#   bench/packaged_install/run.sh          (FILES=100000 KIB=4 CHANGED_EVERY=10; build first)
#   bench/packaged_install/run.sh --quick  (300 files: a few seconds; make test runs this)
# The same install over a delayed link, against nginx and curl: link.sh (root, by hand).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
if [ "${1:-}" = "--quick" ]; then
    FILES=${FILES:-300}
    KIB=${KIB:-1}
fi
FILES=${FILES:-100000}
KIB=${KIB:-4}
CHANGED_EVERY=${CHANGED_EVERY:-10}
WORK=${WORK:-$(mktemp -d /tmp/qh-bench-packaged.XXXXXX)}
trap 'kill "${SERVER_PID:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib/release.sh"

echo "making two packaged versions of $FILES files of $KIB KiB, every ${CHANGED_EVERY}th one changed, in $WORK" >&2
"$BIN/quillhaven-make-release" --out "$WORK/release" --only 1.1.0,1.1.1 --packaged-files "$FILES" \
    --packaged-kib "$KIB" --packaged-changed-every "$CHANGED_EVERY" >/dev/null
start_release_server --request-log "$WORK/requests.log"
"$BIN/quillhaven-invoke" set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' >/dev/null 2>&1

# One timed install: its answers in OUT, its time and peak RSS (KiB) in NAME_S and NAME_RSS,
# the objects it requested in NAME_OBJECTS.
timed_install() {  # NAME VERSION
    : >"$WORK/requests.log"
    local t0 t1
    # From a settled file system: the write-back of what the first install wrote would
    # otherwise fall into the second one's time, as no later update meets it.
    sync
    t0=$(now)
    /usr/bin/time -f '%M' -o "$WORK/$1.rss" "$BIN/quillhaven-invoke" install_version \
        "{\"version\":\"$2\",\"onEvent\":\"__CHANNEL__:1\"}" >"$WORK/$1.out" 2>/dev/null ||
        { echo "install of $2 failed" >&2; cat "$WORK/$1.out" >&2; exit 1; }
    t1=$(now)
    grep -q '"command":"install_version","resolve":null' "$WORK/$1.out" ||
        { echo "install of $2 did not answer null" >&2; tail -n 3 "$WORK/$1.out" >&2; exit 1; }
    printf -v "${1}_S" '%s' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
    printf -v "${1}_RSS" '%s' "$(cat "$WORK/$1.rss")"
    printf -v "${1}_OBJECTS" '%s' "$(grep -c ' /store/' "$WORK/requests.log" || true)"
}

echo "installing the first version into an empty store" >&2
timed_install first 1.1.0
echo "installing the second version" >&2
timed_install second 1.1.1

VERSION_DIR="$XDG_DATA_HOME/com.quillhaven.launcher/versions/1.1.1"
t2=$(now)
cp -r "$VERSION_DIR" "$WORK/copy"
t3=$(now)
NEW=$(( (FILES + CHANGED_EVERY - 1) / CHANGED_EVERY + 2 ))  # the changed data files, version.txt, readme.txt

PLAN=$(grep -o '"type":"download_plan"[^}]*' "$WORK/second.out" | head -n 1)
echo "second plan: {$PLAN}"
awk -v files="$((FILES + 3))" -v new="$NEW" -v o1="$first_OBJECTS" -v o2="$second_OBJECTS" \
    -v s1="$first_S" -v s2="$second_S" -v r1="$first_RSS" -v r2="$second_RSS" -v c="$t2" -v d="$t3" \
    'BEGIN { p = d - c;
             printf "first install of %d files:  %d objects requested  %7.2f s  peak RSS %d KiB\n", files, o1, s1, r1;
             printf "second install (%d new):   %d objects requested  %7.2f s  peak RSS %d KiB  second / first %.3f (target at most 0.2)\n",
                    new, o2, s2, r2, s2 / s1;
             printf "cp -r of the second version %6.2f s  launcher second install / cp -r %.1f\n", p, s2 / p }'
[ "$second_OBJECTS" -eq "$NEW" ] || { echo "the second install requested $second_OBJECTS objects, not the $NEW new ones" >&2; exit 1; }

# The same install from an empty store against curl --parallel + sha256sum, with and without a
# delay per request.
"$ROOT/bench/packaged_install/peers.sh" "$@"
