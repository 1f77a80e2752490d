#!/usr/bin/env bash
# Everything `make test` runs. CTest runs last, so its summary line closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# The layer rule of src/ (docs/architecture.md): every include points down.
python3 scripts/check_layers.py || status=$?

# The page: build it, then its unit tests, then the browser tests against the real back end.
# A browser or window test whose program (the bridge, Chromium, WebKitWebDriver, Xvfb) or
# back-end command is missing fails, naming it.
(cd ui && npm run build --silent) || status=$?
(cd ui && npm test --silent) || status=$?
node tests/e2e/run.mjs || status=$?
node tests/e2e/run-library.mjs || status=$?
node tests/e2e/run-servers.mjs || status=$?
# The same roads in the launcher's own window (WebKitGTK under Xvfb, through WebKitWebDriver);
# screenshots in build/test-artifacts/window.
node tests/e2e/run-window.mjs || status=$?

# The fuzz targets, a few seconds each on their seeds: one that no longer builds or crashes
# at once fails the run.
bash scripts/fuzz.sh --quick || status=$?

ctest --preset default || status=$?
exit $status
