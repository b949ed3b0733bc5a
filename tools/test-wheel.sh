#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package as a user meets it: the wheel (tools/build-wheel.py, from build/'s
# install) installed with pip into a fresh virtual environment, offline; then, from a folder
# that holds no binding, `import linebox` without LD_LIBRARY_PATH, the example against the
# simulated box, the order a newcomer writes (start, plug, send, then read the events), the
# error for a missing library, and help(linebox).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
build=${1:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

source "$ROOT/tools/need-packages.sh"
need_packages python3 python3-venv

fail() { echo "test-wheel: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -e "$build/liblinebox-sim.so" ] || cmake --build "$build" -j "$JOBS" --target linebox linebox-sim >/dev/null
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name liblinebox.so.1 -print -quit)")
wheel=$(python3 tools/build-wheel.py "$libdir" "$work/dist")
echo "built $(basename "$wheel")"

python3 -m venv "$work/venv"
py=$work/venv/bin/python
"$py" -m pip install --no-index --disable-pip-version-check -q "$wheel" ||
  fail "pip could not install the wheel"
mkdir -m 700 "$work/run" "$work/elsewhere"
cp examples/python/example.py "$work/elsewhere/"
cd "$work/elsewhere"
export XDG_RUNTIME_DIR=$work/run LINEBOX_TRACE=
unset LD_LIBRARY_PATH LINEBOX_LIBRARY

timeout 60 "$py" example.py --sim >out.txt 2>&1 || { cat out.txt; fail "the example failed"; }
for line in "Event(1 device inserted, value 1)" \
            "Event(14 incoming call, value 16, date 12251430, number '13800555')" \
            "dial 10086: sent" "Event(2 device removed, value 1)"; do
  grep -qxF -- "$line" out.txt || { cat out.txt; fail "the example did not print: $line"; }
done
"$py" -c 'import linebox, sys; sys.exit(0 if "/site-packages/linebox/" in linebox.__file__ else 1)' ||
  fail "linebox was not imported from the installed wheel"
echo "the wheel's example ran against its own simulated library"

timeout 60 "$py" - >naive.txt 2>&1 <<'PY' || { cat naive.txt; fail "the start-first order failed"; }
import linebox
host = linebox.Linebox(sim=True).start()
box = host.sim.plug(2)
host.sim.wait_reading(box)
host.sim.send_caller_id(box, "12251430", "13800555")
host.sim.send_key(box, 3)
for event in host.events(timeout=10):
    print(event)
    if event.code == 12:
        break
host.stop()
PY
grep -qF "number '13800555'" naive.txt && grep -qF "Event(12 key, value 3)" naive.txt ||
  { cat naive.txt; fail "events sent before events() was iterated were lost"; }
echo "start, plug and send before reading the events: none lost"

"$py" - >missing.txt 2>&1 <<'PY' || { cat missing.txt; fail "a missing library gave no LineboxError"; }
import linebox
try:
    linebox.Linebox("/nowhere/liblinebox.so.1")
except linebox.LineboxError as error:
    print(error)
PY
grep -q "looked for: /nowhere/liblinebox.so.1 (no such file)" missing.txt ||
  { cat missing.txt; fail "the missing library's error does not name what was looked for"; }
echo "a missing library: $(cat missing.txt)"

"$py" -c 'import pydoc, linebox; print(pydoc.render_doc(linebox, renderer=pydoc.plaintext))' >help.txt
grep -qE "send_caller_id\(self, box: '?int'?, date: '?str'?" help.txt &&
  grep -q "runs on a thread of this module's own" help.txt ||
  { head -40 help.txt; fail "help(linebox) lacks the calls and their types"; }
echo "test-wheel: the wheel installs offline and works without LD_LIBRARY_PATH"
