#!/usr/bin/env bash
# Everything `make test` runs. CTest runs last, so its summary line closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

ctest --preset default || status=$?
exit $status
