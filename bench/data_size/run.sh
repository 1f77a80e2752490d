#!/usr/bin/env bash
# get_data_size against du -s over a data root of FILES files (50,000 by default).
#   bench/data_size/run.sh [--quick]     (build first; --quick: 2,000 files, 3 rounds, warm only)
# Cold runs drop the file system's caches before each walk (as root; skipped elsewhere).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
FILES=${FILES:-50000}
ROUNDS=${ROUNDS:-7}
EXTRA=()
if [ "${1:-}" = "--quick" ]; then FILES=2000; ROUNDS=3; EXTRA=(--warm-only); fi
WORK=$(mktemp -d /tmp/qh-bench-size.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "load: $(uptime)"
"$BIN/bench_data_size" --dir "$WORK/root" --files "$FILES" --rounds "$ROUNDS" "${EXTRA[@]}"
