#!/usr/bin/env bash
# Installs what the build, the tests and the demo need. Safe to run again: it only
# installs what is missing and runs `npm ci` only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libasio-dev
  libarchive-dev libarchive-tools libbrotli-dev brotli zlib1g-dev liblzma-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
  7zip zip unzip openssl time python3
  nodejs chromium xvfb xauth x11-utils xdotool imagemagick librsvg2-bin
  dbus-x11 at-spi2-core
  clang-16 libclang-rt-16-dev
)
# The diagnostics bundle's zip writer.
PKGS+=(libminizip-dev)
# Zip entries inflate through ISA-L.
PKGS+=(libisal-dev)
# The window test checks the installed desktop entry.
PKGS+=(desktop-file-utils)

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
