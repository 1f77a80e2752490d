#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-16, ASan + UBSan) into build-fuzz/ and runs
# each one for FUZZ_SECONDS seconds (default 60), starting from its seeds in fuzz/corpus/.
# New inputs go to build-fuzz/corpus/, never into the repository; findings (crash-*, leak-*,
# timeout-*) land in build-fuzz/findings/. With --quick (as `make test` runs it) each target
# runs for FUZZ_QUICK_SECONDS (default 3) from its seeds alone, so that a target that no
# longer builds or crashes at once fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  seconds=${FUZZ_QUICK_SECONDS:-3}
fi
jobs=${JOBS:-3}

command -v clang++-16 >/dev/null || { echo "clang++-16 is missing (scripts/deps.sh installs it)" >&2; exit 1; }
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-fuzz/findings
status=0
for bin in build-fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin#build-fuzz/fuzz_}
  seeds=fuzz/corpus/$name
  work=build-fuzz/corpus/$name
  [ "$quick" = 1 ] && rm -rf "$work"
  mkdir -p "$work"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="build-fuzz/findings/$name-" "${dirs[@]}" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz $name FAILED (log: build-fuzz/$name.log)" >&2
    tail -n 40 "build-fuzz/$name.log" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "fuzz: every target ran without a finding"
exit $status
