#!/usr/bin/env bash
# Record reading benchmark: the package manifest of a packaged version of FILES files in
# nested folders, and an install record of the same files, read straight from the text and
# through the positioned tree. Prints the CPU time of each reader (ROUNDS rounds each,
# interleaved) and the peak memory of one manifest read by each.
#   bench/record_read/run.sh          (FILES=100000 ROUNDS=5; build first)
#   bench/record_read/run.sh --quick  (300 files: a second or two; make test runs this)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
ROUNDS=${ROUNDS:-5}
if [ "${1:-}" = "--quick" ]; then
    FILES=${FILES:-300}
    ROUNDS=1
fi
FILES=${FILES:-100000}
WORK=${WORK:-$(mktemp -d /tmp/qh-bench-record.XXXXXX)}
trap 'rm -rf "$WORK"' EXIT

echo "making a packaged version of $FILES files in $WORK" >&2
"$BIN/quillhaven-make-release" --out "$WORK/release" --only 1.1.0 --packaged-files "$FILES" --packaged-kib 1 >/dev/null
MANIFEST="$WORK/release/1.1.0/package.json"
echo "manifest: $(stat -c %s "$MANIFEST") bytes"

"$BIN/bench_record_read" "$MANIFEST" --benchmark_repetitions="$ROUNDS" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2

for reader in direct tree; do
    /usr/bin/time -f '%M' -o "$WORK/$reader.rss" "$BIN/bench_record_read" --once "$reader" "$MANIFEST" >/dev/null
    echo "peak memory reading the manifest, $reader: $(cat "$WORK/$reader.rss") KiB"
done
