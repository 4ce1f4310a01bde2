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
#
# The suite mostly waits (on the programs it starts, on sockets, on the event
# loop), so the Windows check and the sanitizer build run beside it; its report
# is printed whole once it ends, before the sanitizer half's tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

suite_log="$(mktemp)"
trap 'rm -f "$suite_log"' EXIT
(cd build && ctest --output-on-failure --parallel "$(nproc)") >"$suite_log" 2>&1 &
suite=$!

failed=0
bash scripts/check-windows.sh build || failed=1

sanitized_views="tst_whole_window;tst_window_restart;tst_window_end;tst_client_exit;tst_chat_page;tst_chat_thread;tst_loop_stream;tst_app_shell;tst_dialog_runner"
if [ "${QV_SANITIZE_VIEWS:-0}" = 1 ]; then sanitized_views=""; fi
sanitized=(-DQV_CORE_ONLY=OFF -DQV_BENCH=OFF -DQV_SHOTS=OFF "-DQV_UI_TESTS=$sanitized_views")
bash scripts/build.sh build-asan -DQV_SANITIZE=ON "${sanitized[@]}" -DCMAKE_BUILD_TYPE=Debug || failed=1

wait "$suite" || failed=1
cat "$suite_log"
if [ "$failed" -ne 0 ]; then
  echo "test.sh: the suite, the Windows check or the sanitizer build failed (see above)" >&2
  exit 1
fi
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$(nproc)")
