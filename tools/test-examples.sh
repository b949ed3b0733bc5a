#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The host examples: each is built as a host builds it and run against the simulated box, and
# what it prints is checked. The README's marked code blocks must equal the example files.
#   C host for Linux (compiled as C with gcc and clang), Python module and example (with a
#   Ctrl-C while it pumps), C# P/Invoke host (mono's compiler and runtime).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -le 6 ] || JOBS=6
BUILD=${EXAMPLES_BUILD:-$ROOT/build}

log() { printf '\n== %s\n' "$*"; }
fail() { echo "test-examples: $*" >&2; exit 1; }

source "$ROOT/tools/lib.sh"

need_packages cmake ninja-build gcc g++ clang python3 mono-mcs mono-runtime

# The libraries only.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target linebox linebox-sim >/dev/null
SIM=$BUILD/liblinebox-sim.so

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run=$work/run
mkdir -m 700 "$run"
export XDG_RUNTIME_DIR=$run LINEBOX_TRACE=

# Checks that $1 (a file) holds each of the following lines, as whole lines.
expect_lines() {
  local file=$1; shift
  for line in "$@"; do
    grep -qxF -- "$line" "$file" || { cat "$file"; fail "missing line: $line"; }
  done
}

log "README code blocks equal the example files"
# A block follows a line "<!-- example: PATH -->" and runs from the next ``` line to the
# closing ```.
marked=0
while IFS= read -r path; do
  marked=$((marked + 1))
  [ -f "$path" ] || fail "README names $path, which does not exist"
  awk -v want="$path" '
    $0 == "<!-- example: " want " -->" { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' README.md >"$work/block"
  # The file's licence line is not part of what the README shows.
  if ! diff -u <(grep -v 'SPDX-License-Identifier:' "$path") "$work/block"; then
    fail "the README block marked $path differs from the file (above)"
  fi
  echo "README block = $path"
done < <(sed -n 's/^<!-- example: \(.*\) -->$/\1/p' README.md)
[ "$marked" -gt 0 ] || fail "README marks no example block"

log "C host (compiled as C)"
cat >"$work/c.expected" <<'OUT'
event 1 value 1
event 11 value 0
event 14 value 16  date 12-25 14:30  number "13800555"
event 16 value 42  key #
event 36 value 4  text "AB12"
event 2 value 1
OUT
for cc in gcc clang; do
  # The host links the simulated library; the session player rides along in its own file.
  "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -I include examples/c/host.c \
    tests/examples/sim_session.c -L "$BUILD" -llinebox-sim -lpthread -Wl,-rpath,"$BUILD" \
    -o "$work/host-$cc"
  timeout 60 "$work/host-$cc" >"$work/c.out" || { cat "$work/c.out"; fail "C host ($cc) failed"; }
  diff -u "$work/c.expected" "$work/c.out" || fail "C host ($cc) printed the lines above"
  echo "C host built with $cc: the session's events and texts"
done
# The simulated library's claim is its own: a host's tests against it run while a real host
# holds the real library's claim, and the real library still refuses a second host.
flock -n "$run/eTavloBoxMutex.mutex" sleep 30 &
holder=$!
sleep 0.2
timeout 60 "$work/host-gcc" >"$work/c-claimed.out" ||
  { kill "$holder"; cat "$work/c-claimed.out"; fail "the simulated library met the real claim"; }
diff -u "$work/c.expected" "$work/c-claimed.out" || { kill "$holder"; fail "C host beside a real one"; }
gcc -std=c11 -I include examples/c/host.c -L "$BUILD" -llinebox -Wl,-rpath,"$BUILD" \
  -o "$work/host-real"
if timeout 60 "$work/host-real" >"$work/real-claimed.out" 2>&1; then
  kill "$holder"
  fail "the real library started beside a holder of its claim"
fi
monitor=$BUILD/tools/monitor/linebox-monitor
[ ! -x "$monitor" ] || timeout 60 "$monitor" --real >"$work/monitor-claimed.out" 2>&1 || true
kill "$holder"
wait "$holder" 2>/dev/null || true
grep -q 'InitQKUsb returned -1' "$work/real-claimed.out" ||
  { cat "$work/real-claimed.out"; fail "the real library did not refuse with -1"; }
if [ -x "$monitor" ] && ! grep -q 'InitQKUsb returned -1: another program runs the library' \
     "$work/monitor-claimed.out"; then
  cat "$work/monitor-claimed.out"
  fail "the monitor did not name the cause of the refused start"
fi
echo "the simulated library claims apart from the real one, which keeps its claim"
# The plain C89 compilers' view of the headers.
gcc -std=c89 -Wall -Wextra -Werror -pedantic -I include -fsyntax-only -x c - <<'C'
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
int main(void) { return LB_EVT_INCOMING_CALL == 14 && LB_CMD_DIAL == 14 ? 0 : 1; }
C
echo "the headers compile as C89"

log "Python module and example"
(cd examples/python && timeout 60 python3 example.py --sim "$SIM") >"$work/py.out" ||
  { cat "$work/py.out"; fail "the Python example failed"; }
expect_lines "$work/py.out" \
  "Event(1 device inserted, value 1)" \
  "Event(5 handset off-hook, value 0)" \
  "Event(14 incoming call, value 16, date 12251430, number '13800555')" \
  "Event(16 off-hook DTMF, value 42)" \
  "  key #" \
  "dial 10086: sent" \
  "box received: ff 07 11 64 01 00 00 08 06" \
  "Event(2 device removed, value 1)"
echo "Python example: events as objects, the number split from its date stamp, the dial sent"

# Two boxes: events do not say which box, so each box's text is read by its slot.
(cd examples/python && timeout 60 python3 - "$SIM") >"$work/py-slots.out" <<'PY' ||
import sys
from linebox import Linebox
host = Linebox(sys.argv[1]).start()
boxes = [host.sim.plug(1), host.sim.plug(1)]
slots = []
for event in host.events(timeout=10):
    if event.code == 1:
        slots.append(event.value)
    if len(slots) == 2:
        break
host.sim.wait_reading(boxes[0])
host.sim.wait_reading(boxes[1])
host.sim.send_caller_id(boxes[0], "12251430", "13800555")
host.sim.send_caller_id(boxes[1], "01020304", "02188877")
seen = 0
for event in host.events(timeout=10):
    seen += event.code == 14
    if seen == 2:
        break
for slot in sorted(slots):
    print("slot", slot, host.text_of_slot(slot))
print("slot 99", host.text_of_slot(99))
host.stop()
PY
  { cat "$work/py-slots.out"; fail "the Python two-box host failed"; }
expect_lines "$work/py-slots.out" "slot 1 1225143013800555" "slot 2 0102030402188877" "slot 99 None"
echo "Python module: each box's text read by its slot"

# Ctrl-C while the pump waits: the example must say so and end promptly.
(cd examples/python && exec python3 example.py "$SIM") >"$work/py-int.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q "listening" "$work/py-int.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening" "$work/py-int.out" || { kill "$pid"; fail "the Python example did not start"; }
kill -INT "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  fail "the Python example ignored Ctrl-C for 10 s"
fi
wait "$pid" || fail "the Python example failed after Ctrl-C: $(cat "$work/py-int.out")"
expect_lines "$work/py-int.out" "interrupted"
echo "Python example: Ctrl-C ends the pump"

log "C# host (mono)"
# As a user runs it: the library beside Host.exe, no configuration file, no LD_LIBRARY_PATH.
mcs -warnaserror -out:"$work/Host-real.exe" examples/csharp/Host.cs
mkdir "$work/cs"
mcs -warnaserror -define:SIM -out:"$work/cs/Host.exe" examples/csharp/Host.cs
cp -L "$SIM" "$work/cs/liblinebox-sim.so"
(cd "$work/cs" && env -u LD_LIBRARY_PATH -u MONO_CONFIG timeout 60 mono Host.exe) >"$work/cs.out" ||
  { cat "$work/cs.out"; fail "C# host failed"; }
[ -z "$(ls "$work"/cs/*.config 2>/dev/null)" ] || fail "the C# host needed a configuration file"
expect_lines "$work/cs.out" \
  "event 1 value 1" \
  "event 11 value 0" \
  "event 14 value 16 date 12251430 number 13800555" \
  "event 16 value 42 key #" \
  "dial 10086: sent" \
  "event 2 value 1"
echo "C# host: events, the caller's number and the dial through P/Invoke"

echo "test-examples: every example built, ran and printed what it should"
