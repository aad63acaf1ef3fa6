#!/usr/bin/env bash
# Installs every Debian package that building, testing, packaging, the demo
# and the benchmarks need. Safe to run again: packages already present are
# skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools
  libcurl4-openssl-dev nlohmann-json3-dev libboost-dev
  libsecret-1-dev gnome-keyring dbus-daemon libsecret-tools libglib2.0-bin
  libgtest-dev googletest
  clang libclang-rt-14-dev clang-format
  xvfb xauth x11-apps imagemagick
  iproute2 util-linux procps curl nftables
  fonts-dejavu-core
  dpkg-dev file desktop-file-utils appstream lintian man-db
  python3 python3-yaml
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
