#!/usr/bin/env bash
# Writes screenshots of the views for looking at them: runs every picture tool of
# tests/shots/ (built with the client) on the offscreen platform, each writing its
# pictures into the folder given (default: shots/). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QV_BUILD_DIR:-build}"
out="$(realpath -m "${1:-shots}")"
mkdir -p "$out"
status=0
for tool in "$build"/tests/shots/shots_*; do
  [ -x "$tool" ] || continue
  echo "== $(basename "$tool")"
  QT_QPA_PLATFORM=offscreen QV_TESTING=1 QV_SHOT_DIR="$out" "$tool" || status=1
done
echo "pictures in $out"
exit $status
