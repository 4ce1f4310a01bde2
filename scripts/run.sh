#!/usr/bin/env bash
# Installs what the client needs, builds it and starts it. When nothing answers
# at the client's default appliance address (http://127.0.0.1:8000), the stand-in
# appliance is started there first and stopped again when the client exits.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the client and the stand-in appliance: the tests and benchmarks are built
# by the test command.
QV_TARGETS="quorvane standin_appliance" bash scripts/build.sh build

answers() { (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; }

standin=""
if ! answers; then
  # Its runs are kept in a file, so a turn left waiting when the client closed is
  # still there at the next start.
  ./build/tests/bin/standin_appliance --port 8000 \
    --state "${XDG_STATE_HOME:-$HOME/.local/state}/quorvane/standin-runs.json" &
  standin=$!
  trap 'kill "$standin" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do answers && break; sleep 0.1; done
fi
./build/quorvane
