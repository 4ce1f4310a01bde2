#!/usr/bin/env bash
# Runs the whole suite of a built folder as CI does, while the machine is busy:
# beside it, one busy loop per core it runs on; with QV_LOAD_TWICE=1 a second copy
# of the suite runs at the same time as well. Several rounds in a row; it stops at
# the first round with a failed test.
#
#   bash scripts/test-under-load.sh [build folder] [rounds]
#
# QV_LOAD_CORES=0,1 pins the suite and the load to those cores (taskset), as on a
# two-core CI machine; the suite then runs as many tests at once as it has cores.
# QV_LOAD_QUOTA=40 holds the suite and every program it starts to that share of one
# core's time (in per cent, through a cgroup; needs root), with no busy loops: every
# step is that many times slower, the helper programs and servers the tests start
# as much as the tests, which busy loops beside it do not bring about.
# Extra ctest arguments go in QV_CTEST_ARGS (e.g. "-R voice/").
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-3}"
pin=()
if [ -n "${QV_LOAD_CORES:-}" ]; then pin=(taskset -c "$QV_LOAD_CORES"); fi
cores="$("${pin[@]}" nproc)"
read -r -a extra <<<"${QV_CTEST_ARGS:-}"

burners=()
stop_load() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
}
trap stop_load EXIT

quota="${QV_LOAD_QUOTA:-}"
group=""
if [ -n "$quota" ]; then
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    group=/sys/fs/cgroup/qv-load
    echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
    mkdir -p "$group"
    echo "$((quota * 1000)) 100000" >"$group/cpu.max"
  else
    group=/sys/fs/cgroup/cpu/qv-load
    mkdir -p "$group"
    echo 100000 >"$group/cpu.cfs_period_us"
    echo "$((quota * 1000))" >"$group/cpu.cfs_quota_us"
  fi
fi

suite() {
  (
    cd "$build"
    if [ -n "$group" ]; then echo "$BASHPID" >"$group/cgroup.procs"; fi
    "${pin[@]}" ctest --output-on-failure --parallel "$cores" "${extra[@]}"
  )
}

for round in $(seq 1 "$rounds"); do
  if [ -n "$group" ]; then
    echo "== round $round of $rounds: the suite on $cores cores held to $quota% of one core$([ "${QV_LOAD_TWICE:-0}" = 1 ] && echo ", twice at once")"
  else
    echo "== round $round of $rounds: the suite on $cores cores beside $cores busy loops$([ "${QV_LOAD_TWICE:-0}" = 1 ] && echo ", twice at once")"
    for _ in $(seq 1 "$cores"); do
      "${pin[@]}" sh -c 'while :; do :; done' &
      burners+=("$!")
    done
  fi
  status=0
  if [ "${QV_LOAD_TWICE:-0}" = 1 ]; then
    suite >"$build/under-load-second.log" 2>&1 &
    second=$!
    suite || status=1
    if ! wait "$second"; then
      grep -E "\*\*\*Failed|Exception|FAIL!" "$build/under-load-second.log" || true
      echo "(the second copy failed: $build/under-load-second.log)"
      status=1
    fi
  else
    suite || status=1
  fi
  stop_load
  if [ "$status" -ne 0 ]; then
    echo "== round $round failed"
    exit 1
  fi
done
echo "== $rounds rounds passed"
