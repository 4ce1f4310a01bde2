#!/usr/bin/env bash
# The one test command (CI runs it on a clean clone): installs what the build and
# the tests need, builds everything and runs the whole suite; syntax-checks the
# Windows side of the code for the Windows target; then builds the core tests
# with AddressSanitizer and UndefinedBehaviorSanitizer and runs them too.
# QV_SANITIZE_VIEWS=1 builds the views and their tests under the sanitizers as
# well (without the benchmarks) and runs the whole suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$(nproc)")

bash scripts/check-windows.sh build

if [ "${QV_SANITIZE_VIEWS:-0}" = 1 ]; then
  sanitized=(-DQV_CORE_ONLY=OFF -DQV_BENCH=OFF)
else
  sanitized=(-DQV_CORE_ONLY=ON)
fi
bash scripts/build.sh build-asan -DQV_SANITIZE=ON "${sanitized[@]}" -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$(nproc)")
