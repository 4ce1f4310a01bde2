#!/usr/bin/env bash
# The one test command (CI runs it on a clean clone): installs what the build and
# the tests need, builds everything and runs the whole suite; syntax-checks the
# Windows side of the code for the Windows target; then builds the client with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs there the tests of the
# core and those of the views that hold most lifetimes (the whole-window
# scenarios, the chat page, the conversation thread and the live run view, the
# shell, the dialog runner). QV_SANITIZE_VIEWS=1
# runs every test of the views there as well; the whole of them would bring CI
# past its time on a two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$(nproc)")

bash scripts/check-windows.sh build

sanitized_views="tst_whole_window;tst_window_restart;tst_window_end;tst_client_exit;tst_chat_page;tst_chat_thread;tst_loop_stream;tst_app_shell;tst_dialog_runner"
if [ "${QV_SANITIZE_VIEWS:-0}" = 1 ]; then sanitized_views=""; fi
sanitized=(-DQV_CORE_ONLY=OFF -DQV_BENCH=OFF -DQV_SHOTS=OFF "-DQV_UI_TESTS=$sanitized_views")
bash scripts/build.sh build-asan -DQV_SANITIZE=ON "${sanitized[@]}" -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$(nproc)")
