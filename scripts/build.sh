#!/usr/bin/env bash
# Configures and builds the client and its tests into build/ (or the folder given).
# QV_TARGETS (a space-separated list of targets) builds only those, and what they
# need, instead of everything.
set -euo pipefail
# The client refuses helper programs in folders its group or others may write, so
# the build folder is never made group-writable, whatever the caller's umask.
umask 022
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# The moc step does not notice headers that joined a target since its last run:
# when the set of headers differs from the last build's, make it look again (it
# only re-runs moc where something changed). With the same headers, nothing is
# scanned again and a build with nothing to do ends at once.
headers="$(find src tests bench -name '*.h' 2>/dev/null | LC_ALL=C sort)"
if [ "$headers" != "$(cat "$dir/.qv-headers" 2>/dev/null)" ]; then
  find "$dir" -path '*_autogen/timestamp' -delete 2>/dev/null || true
fi
targets=()
for t in ${QV_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${QV_JOBS:-$(nproc)}" "${targets[@]}"
printf '%s' "$headers" >"$dir/.qv-headers"
