#!/usr/bin/env bash
# Compiles the Windows side of the code without a Windows machine: every source
# with a Windows branch (Q_OS_WIN or _WIN32) is checked for the Windows target
# with the mingw-w64 cross compiler (-fsyntax-only), against the installed Qt,
# QCoro, OpenSSL, QtKeychain and cmark-gfm headers. Nothing is linked or built.
#
#   bash scripts/check-windows.sh [build folder]
#
# The build folder (build/ by default), when configured, lends its generated moc
# files to the sources that include them.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows: $cxx is missing (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi

qt=/usr/include/x86_64-linux-gnu/qt6
# Only the libraries' own folders: /usr/include as a whole holds glibc's headers,
# which must not stand in for the Windows C library.
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
mkdir "$inc/openssl"
ln -s /usr/include/openssl/* "$inc/openssl/"
ln -sf /usr/include/x86_64-linux-gnu/openssl/* "$inc/openssl/"
ln -s /usr/include/qt6keychain "$inc/qt6keychain"
for h in /usr/include/cmark-gfm*.h; do ln -s "$h" "$inc/"; done

flags=(
  -std=c++20 -fcoroutines -fsyntax-only -Wall -Wextra
  -DUNICODE -D_UNICODE -DQT_NO_KEYWORDS -DQT_NO_CAST_FROM_BYTEARRAY -DQV_APP_VERSION='"0.1.0"'
  -DQT_CORE_LIB -DQT_NETWORK_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_TESTLIB_LIB
  -DQV_TEST_BIN_DIR='"bin"' -DQV_TEST_DATA_DIR='"data"' -DQV_CLIENT_PATH='"quorvane.exe"'
  -Isrc -Itests
  -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtNetwork" -isystem "$qt/QtGui" -isystem "$qt/QtWidgets"
  -isystem "$qt/QtTest" -isystem /usr/lib/x86_64-linux-gnu/qt6/mkspecs/win32-g++
  -isystem /usr/include/qcoro6 -isystem /usr/include/qcoro6/qcoro -isystem /usr/include/qcoro6/QCoro
  -isystem "$inc"
)

mapfile -t sources < <(grep -rlE 'Q_OS_WIN|_WIN32' src tests --include='*.cpp' | LC_ALL=C sort)

# One source: its compiler output in $inc/logs/<n>, and <n>.failed when it does not compile.
check() {
  local n="$1" src="$2" extra=()
  # The source's generated moc file, when it includes one.
  for autogen in "$build"/*_autogen/include "$build/tests/$(basename "$src" .cpp)_autogen/include"; do
    if [ -d "$autogen" ]; then extra+=(-I "$autogen"); fi
  done
  "$cxx" "${flags[@]}" "${extra[@]}" "$src" >"$inc/logs/$n" 2>&1 || touch "$inc/logs/$n.failed"
}

mkdir "$inc/logs"
max="${QV_JOBS:-$(nproc)}"
for i in "${!sources[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$max" ]; do wait -n || true; done
  check "$i" "${sources[$i]}" &
done
wait

failed=0
for i in "${!sources[@]}"; do
  if [ -e "$inc/logs/$i.failed" ]; then
    grep -E "error|note: " "$inc/logs/$i" | head -20
    echo "check-windows: FAILED ${sources[$i]}"
    failed=1
  else
    cat "$inc/logs/$i"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "check-windows: some of the ${#sources[@]} sources with a Windows branch do not compile for Windows" >&2
  exit 1
fi
echo "check-windows: the ${#sources[@]} sources with a Windows branch compile for Windows"
