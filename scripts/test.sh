#!/usr/bin/env bash
# Everything `make test` runs. CTest runs last, so its summary line closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# The page: build it, then its unit tests.
(cd ui && npm run build --silent) || status=$?
(cd ui && npm test --silent) || status=$?

ctest --preset default || status=$?
exit $status
