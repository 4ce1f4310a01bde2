#!/usr/bin/env bash
# Configures and builds the client and its tests into build/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# The moc step does not notice headers that joined a target since its last run:
# make it look again (it only re-runs moc where something changed).
find "$dir" -path '*_autogen/timestamp' -delete 2>/dev/null || true
cmake --build "$dir" --parallel "${QV_JOBS:-$(nproc)}"
