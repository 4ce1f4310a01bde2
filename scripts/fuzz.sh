#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang into build-fuzz/ and
# runs each for the given number of seconds (0: build only).
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 300 fuzz_stream_frames
# Seeds come from fuzz/corpus/<target>/ (read only); the growing corpus lives in
# build-fuzz/corpus/<target>/ and faults in build-fuzz/artifacts/<target>/.
# The targets run one after another; FUZZ_PARALLEL=1 runs them all at once (one
# build first, one core each). Extra libFuzzer flags: FUZZ_FLAGS="-max_len=65536".
# Exits non-zero when a target found a crash, leak, undefined behaviour or time-out.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
[ "$seconds" -gt 0 ] || exit 0

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = fuzz_clock ] || targets+=("$name")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Runs one target; prints its figures and returns non-zero on a fault.
run_target() {
  local name=$1 corpus="$dir/corpus/$1" artifacts="$dir/artifacts/$1" log="$dir/$1.log" rc runs cov
  mkdir -p "$corpus" "$artifacts"
  local seeds=() dict=()
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds+=("fuzz/corpus/${name#fuzz_}")
  [ -f "fuzz/${name#fuzz_}.dict" ] && dict=("-dict=fuzz/${name#fuzz_}.dict")
  set +e
  # shellcheck disable=SC2086
  "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" ${FUZZ_FLAGS:-} "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -oE '(cov|ft): [0-9]+' "$log" | tail -2 | tr '\n' ' ')
  echo "== $name: ${seconds}s rc=$rc runs=$runs ${cov}corpus=$(find "$corpus" -type f | wc -l) faults=$(find "$artifacts" -type f | wc -l) (log $log)"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR: |runtime error|SUMMARY' "$log" | head -5 || true
    return 1
  fi
}

failed=0
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  pids=()
  for name in "${targets[@]}"; do
    run_target "$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
else
  for name in "${targets[@]}"; do run_target "$name" || failed=1; done
fi
exit "$failed"
