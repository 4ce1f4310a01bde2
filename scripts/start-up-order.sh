#!/usr/bin/env bash
# Writes src/app/start_up_order.ld: the client's own functions that run from its
# start until it idles on the login page, gathered into one stretch of the
# program's code by the link. Spread over the whole program they kept most of its
# code pages resident (each touched function maps the pages around it too); side
# by side they take a few dozen pages.
#
# Run it after a change to start-up or to the login page (the build must be up to
# date, with valgrind and Xvfb installed): bash scripts/start-up-order.sh [build].
# A name that no longer exists is simply not found by the link; an out-of-date
# list costs memory, never correctness.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
client="$build/quorvane"
out=src/app/start_up_order.ld
[ -x "$client" ] || { echo "start-up-order: build $client first"; exit 1; }
work=$(mktemp -d)
trap 'kill "${server:-}" "${appliance:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# The profile is taken of the program linked without the list: valgrind places
# only the code of the .text section in its functions, and the listed stretch
# lies before it.
link=$(cd "$build" && ninja -t commands quorvane | tail -1)
link=${link//"-Wl,-T,$PWD/$out"/}
link=${link/#": && "/}
link=${link%" && :"}
(cd "$build" && eval "${link/" -o bin\/quorvane "/" -o $work/quorvane "}")
client="$work/quorvane"

display=":$((500 + $$ % 400))"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
sleep 1

# A run: the login page drawn, then idle a while (the domains are read, the caret
# blinks); under valgrind the client runs some fifty times slower. Two runs: with
# no appliance at the address (a first start, a server that is down), then with
# the stand-in appliance answering, whose domain list the page reads.
profile() {
  local name="$1" home="$work/home-$1"
  mkdir -p "$home/config/Quorvane"
  if [ -n "${2:-}" ]; then printf '[General]\nqv_backend=%s\n' "$2" >"$home/config/Quorvane/Quorvane.ini"; fi
  env -u QT_QPA_PLATFORM DISPLAY="$display" QV_TESTING=1 HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/calls-$name" "$client" \
    >"$work/stdout-$name" 2>"$work/stderr-$name" &
  run=$!
  for _ in $(seq 1 600); do
    grep -q "login page drawn" "$work/stdout-$name" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "login page drawn" "$work/stdout-$name" || { echo "start-up-order: the login page was not drawn"; kill "$run"; exit 1; }
  sleep 30
  # The profile so far, then the end (an interrupted client under valgrind can take
  # minutes to wind down).
  callgrind_control --dump "$run" >/dev/null 2>&1
  kill -KILL "$run"
  wait "$run" 2>/dev/null || true
}
profile alone
standin="$build/tests/bin/standin_appliance"
if [ -x "$standin" ]; then
  port=$((20000 + $$ % 20000))
  "$standin" --port "$port" >/dev/null 2>&1 &
  appliance=$!
  sleep 1
  profile answered "http://127.0.0.1:$port"
  kill "$appliance" 2>/dev/null || true
else
  echo "start-up-order: $standin is not built; the profile has no appliance answering"
fi

# Every symbol of the program by address, for the other names of one body (a
# complete-object constructor shares the base-object one's code and section).
nm --defined-only "$client" | awk '$2 ~ /^[tTwW]$/ { print $1, $3 }' >"$work/symbols"

# The functions of the client's own binary that ran, in the order the profile
# lists them; a recursion level suffix ('2) dropped.
awk -v self="$(basename "$client")" '
  FNR == 1 { delete objects; delete functions; current = "" }
  /^c?ob=/ {
    id = $1; sub(/^c?ob=/, "", id)
    name = $0; sub(/^c?ob=\([0-9]+\) ?/, "", name)
    if (name != "") objects[id] = name
    if ($0 ~ /^ob=/) { n = split(objects[id], parts, "/"); current = parts[n] }
    next
  }
  /^c?fn=/ {
    id = $1; sub(/^c?fn=/, "", id)
    name = $0; sub(/^c?fn=\([0-9]+\) ?/, "", name)
    if (name != "") functions[id] = name
    if ($0 ~ /^fn=/ && current == self) {
      f = functions[id]; sub(/'"'"'[0-9]+$/, "", f)
      if (!(f in seen)) { seen[f] = 1; print f }
    }
  }' "$work"/calls* >"$work/ran"

# A run cut short (the profile written before the page idled) lists a handful.
ran=$(wc -l <"$work/ran")
[ "$ran" -ge 150 ] || { echo "start-up-order: only $ran functions in the profile; $out left as it was"; exit 1; }

awk -v listing="$work/symbols" '
  BEGIN {
    while ((getline line < listing) > 0) {
      split(line, p, " ")
      if (!(p[2] in addr)) addr[p[2]] = p[1]
      names[p[1]] = names[p[1]] " " p[2]
    }
  }
  function emit(s) { if (!(s in done)) { done[s] = 1; print "    *(" s ")" } }
  {
    if (!($0 in addr)) next
    if ($0 ~ /^_GLOBAL__sub_I/) next
    k = split(substr(names[addr[$0]], 2), same, " ")
    for (i = 1; i <= k; i++) {
      n = same[i]
      base = n; gsub(/C1E/, "C2E", base); gsub(/D1Ev/, "D2Ev", base)
      # The body, and the parts the compiler moved out of line as unlikely (the
      # error paths of an unreachable server run at the login page too).
      emit(".text." n); emit(".text.unlikely." n)
      if (base != n) { emit(".text." base); emit(".text.unlikely." base) }
    }
  }' "$work/ran" >"$work/patterns"

{
  echo "/* The client's start-up code in one stretch: written by scripts/start-up-order.sh. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.start_up :"
  echo "  {"
  echo "    *(.text.startup .text.startup.*)"
  # The C runtime's entry and its constructor walk (_start, frame_dummy), which
  # would otherwise sit alone after the unlikely code of every other function.
  echo "    *Scrt1.o(.text) *crt1.o(.text) *crtbeginS.o(.text) *crtbegin.o(.text)"
  cat "$work/patterns"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$out"
echo "start-up-order: $(wc -l <"$work/patterns") sections listed in $out"
