#!/usr/bin/env bash
# Installs what the build, the tests and the demo need. Safe to run again: it only
# installs what is missing and runs `npm ci` only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  # The build.
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev ca-certificates nlohmann-json3-dev libfmt-dev
  libarchive-dev libbrotli-dev zlib1g-dev liblzma-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # The diagnostics bundle's zip writer.
  libminizip-dev
  # Zip entries inflate through ISA-L.
  libisal-dev
  # The unit tests, and the programs the tests, the fixtures and the benchmarks run: the layer
  # check, archives made by other tools, the test TLS authority, peak memory, and the peers the
  # archive benchmark measures against (curl, bsdtar, unzip, 7zz) and the cores it pins them to.
  libgtest-dev libcpp-httplib-dev python3 7zip zip unzip openssl time curl libarchive-tools util-linux
  # The record-reading benchmark.
  libbenchmark-dev
  # The page's build and browser tests.
  nodejs chromium
  # The launcher's own window under test: Xvfb, WebKitWebDriver, window moves and screenshots,
  # the window's class (xprop) and the installed desktop entry.
  xvfb webkit2gtk-driver xdotool imagemagick x11-utils desktop-file-utils
  # The fuzz targets.
  clang-16 libclang-rt-16-dev
  # A real web server for the download tests, and the delayed link of the network benchmark.
  nginx-light vde2
  # Bodies in every HTTP content coding, for the download tests (zlib and brotli are above).
  libzstd-dev
  # Windows builds start through Wine (`wine` puts it on PATH); the tests build their Windows
  # programs with mingw-w64.
  wine64 wine gcc-mingw-w64-x86-64
  # Builds in several work trees share one compiler cache (optional: CMake runs without it).
  ccache
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v npm >/dev/null || { echo "npm is missing (it ships with nodejs)" >&2; exit 1; }

# The page's packages, from the committed lock file.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.deps-stamp
  want=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
