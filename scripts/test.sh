#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs the whole
# test suite; then builds the core tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$(nproc)")

bash scripts/build.sh build-asan -DQV_SANITIZE=ON -DQV_CORE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$(nproc)")
