#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quorvane desktop needs.
# Run as root, or as a user who may use sudo. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the linker of the tests and helper programs (the build picks it up when present)
  mold
  clang libclang-rt-14-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
  qcoro-qt6-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libssl-dev
  qtkeychain-qt6-dev
  libfontconfig-dev
  # fonts
  fonts-inter fonts-jetbrains-mono fonts-noto-core fonts-noto-color-emoji
  # programs the client and its tests use
  ripgrep sqlite3 postgresql postgresql-client xclip xvfb xauth x11-utils imagemagick
  # the audio recorder of voice input (and its tests)
  ffmpeg
  # looking at the client under Xvfb (typing into it)
  xdotool
  # compiling the Windows side of the code (scripts/check-windows.sh)
  g++-mingw-w64-x86-64-posix
  # the list of start-up code (scripts/start-up-order.sh)
  valgrind
  util-linux iproute2 procps
  nodejs
  # the scripted appliance that runs as a process of its own in the connection tests
  python3
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The real MCP server of the tests, from the npm registry, into the project's own folder.
bash "$(dirname "$0")/install-npm-deps.sh" || echo "warning: the npm test server could not be installed; its test will be skipped"
