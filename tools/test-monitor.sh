#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The monitor and the offline decoder driven as a user drives them: arguments, commands on
# standard input, a capture file; their output, text and JSON, is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -le 6 ] || JOBS=6
BUILD=${MONITOR_BUILD:-$ROOT/build}

fail() { echo "test-monitor: $*" >&2; exit 1; }

source "$ROOT/tools/lib.sh"

need_packages cmake ninja-build gcc g++ python3
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target linebox-monitor decode_capture >/dev/null
MONITOR=$BUILD/tools/monitor/linebox-monitor
DECODER=$BUILD/tools/decode_capture

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run LINEBOX_TRACE=

monitor() { timeout 60 "$MONITOR" "$@"; }

# Lines of $1 (a file) that must be there, each as a whole line.
expect_lines() {
  local file=$1; shift
  for line in "$@"; do
    grep -qxF -- "$line" "$file" || { cat "$file"; fail "missing line: $line"; }
  done
}

# Lines of $1 that must be there in this order (each the first line holding the text).
expect_order() {
  local file=$1; shift
  python3 - "$file" "$@" <<'PY' || { cat "$file"; fail "lines out of order (above)"; }
import sys
lines = open(sys.argv[1]).read().splitlines()
at = -1
for want in sys.argv[2:]:
    found = [i for i, line in enumerate(lines) if want in line and i > at]
    if not found:
        sys.exit("not after line %d: %s" % (at + 1, want))
    at = found[0]
PY
}

echo "== JSON: every line an object with a type and an ISO 8601 time; texts split"
monitor --json --sim </dev/null >"$work/json.out"
python3 - "$work/json.out" <<'PY' || fail "JSON output (above) is wrong"
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
objects = []
for line in lines:
    try:
        o = json.loads(line)
    except ValueError:
        print(line); sys.exit("not a JSON object")
    if o.get("type") not in ("event", "command", "note", "error"):
        print(line); sys.exit("no type")
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", o.get("time", "")):
        print(line); sys.exit("time is not ISO 8601 with the zone")
    objects.append(o)
calls = [o for o in objects if o["type"] == "event" and o["code"] == 14]
assert calls, "no event 14"
c = calls[0]
assert c["value"] == 16 and c["number"] == "13800555", c
assert re.fullmatch(r"\d{8}", c["date"]) and c["text"] == c["date"] + c["number"], c
ups = {o["code"]: o for o in objects if o["type"] == "event" and o["code"] in (24, 25, 26)}
assert ups[24]["number"] == "13912345" and ups[24]["date"].endswith("0915"), ups[24]
assert ups[25]["number"] == "02188877" and ups[25]["date"].endswith("1002"), ups[25]
assert ups[26]["number"] == "10086" and ups[26]["date"].endswith("1130"), ups[26]
keys = [o.get("key") for o in objects if o["type"] == "event" and o["code"] == 16]
assert keys == ["4", "2", "#"], keys
dial = [o for o in objects if o["type"] == "command"]
assert dial and dial[0]["command"] == "dial 10086" and dial[0]["result"] == 1, dial
assert dial[0]["index"] == 14 and dial[0]["frame"] == "FF 07 11 64 01 00 00 08 06", dial
PY
# The narration tells what is about to happen: each line comes right before its events.
expect_order "$work/json.out" '"text":"the line rings"' '"code":11,' '"code":11,' \
  '"text":"caller ID arrives' '"code":14,' '"text":"the handset is lifted"' '"code":5,' \
  '"text":"the handset is put down"' '"code":6,' '"text":"the host dials' \
  '"type":"command"' '"text":"box received report: 00 07 FF 07 11 64 01 00 00"' '"code":15,' \
  '"text":"the box uploads' '"code":24,' '"text":"the box is unplugged"' '"code":2,'
echo "JSON lines are typed objects; texts come with date and number; narration in place"

echo "== --stay: the box stays plugged; every command is answered"
commands='send 27 12 34
send 27 123 456
frobnicate
send 60
dial 1234567890123456789012345678901234567890123456789
send
unplug
send 0
unplug
plug 7
plug
send 0
feed FF 01 E5
quit'
monitor --stay --sim <<<"$commands" >"$work/stay.out" 2>"$work/stay.err"
expect_lines "$work/stay.out" \
  "-- send 27 12 34 -> sent: frame FF 04 15 12 34 F0" \
  "-- box received report: 00 06 FF 04 15 12 34 F0 08" \
  "-- the box is unplugged" \
  "-- send 0 -> sent: frame FF 01 61"
expect_lines "$work/stay.err" \
  'monitor: send: "123" is not a byte: write each byte as two hex digits, 00..FF' \
  'monitor: unknown command "frobnicate" (send, dial, plug, unplug, feed, help, quit)' \
  'monitor: send 60 -> not sent: index 60 has no command (indexes are 0..53)' \
  'monitor: dial: at most 48 characters are dialled, not 49' \
  'monitor: send: usage: send INDEX [HEX BYTES...], INDEX 0..53' \
  'monitor: send 0 -> not sent: no box is open' \
  'monitor: unplug: no simulated box is plugged' \
  'monitor: plug: the model is 1..4'
# The box goes only when told to, and the commands after it see it gone.
expect_order "$work/stay.out" "the session is over; the box stays plugged" \
  "send 27 12 34 -> sent" "-- the box is unplugged" "USB device removed" \
  "a simulated box (model 1) is plugged" "USB device inserted" "send 0 -> sent" "ringing"
if grep -q "USB device removed" <(sed -n '1,/the session is over/p' "$work/stay.out"); then
  fail "--stay unplugged the box during the session"
fi
# Nothing that was cut: no byte of "123" or "456" went out.
if grep -q "frame FF 04 15 23 56" "$work/stay.out"; then fail "send cut 123 456 to bytes"; fi
echo "--stay: commands answered, errors on standard error, the box unplugged only on request"

echo "== --stay --json: errors and refusals are JSON objects"
monitor --json --stay --sim <<<"$commands" >"$work/stay.json" 2>"$work/stay-json.err"
[ ! -s "$work/stay-json.err" ] || { cat "$work/stay-json.err"; fail "--json wrote to stderr"; }
python3 - "$work/stay.json" <<'PY' || fail "JSON answers (above) are wrong"
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
errors = [o["message"] for o in objects if o["type"] == "error"]
for want in ('send: "123" is not a byte', 'unknown command "frobnicate"',
             "dial: at most 48 characters", "send: usage", "unplug: no simulated box",
             "plug: the model is 1..4"):
    assert any(e.startswith(want) for e in errors), (want, errors)
commands = [o for o in objects if o["type"] == "command"]
refused = {o["command"]: o for o in commands if o["result"] != 1}
assert refused["send 60"]["reason"].startswith("index 60 has no command"), refused
assert refused["send 0"]["reason"] == "no box is open", refused
assert any(o["command"] == "send 27 12 34" and o["frame"] == "FF 04 15 12 34 F0"
           for o in commands), commands
PY
echo "--stay --json: every error and refusal is an object"

echo "== a box this user may not open is named with the reason"
fake=$work/fake
mkdir -p "$fake/sys/class/hidraw/hidraw0/device" "$fake/sys/class/hidraw/hidraw1/device" \
  "$fake/dev/hidraw0" "$fake/dev/hidraw1"
printf 'DRIVER=hid-generic\nHID_ID=0003:000004D9:0000E002\n' \
  >"$fake/sys/class/hidraw/hidraw0/device/uevent"
printf 'HID_ID=0003:0000046D:0000C077\n' >"$fake/sys/class/hidraw/hidraw1/device/uevent"
# The node is a directory: it cannot be opened for writing, whoever runs the test.
monitor --real --sys-root "$fake/sys" --dev-root "$fake/dev" </dev/null >"$work/box.out" \
  2>"$work/box.err" || true
expect_lines "$work/box.err" "monitor: box 04D9:E002 at $fake/dev/hidraw0 cannot be opened: Is a directory. Install the udev rule 70-linebox.rules (into /etc/udev/rules.d), then unplug and plug the box again"
if grep -q hidraw1 "$work/box.err"; then fail "a device that is no box was reported"; fi
monitor --sys-root "$fake/sys" --json --real --dev-root "$fake/dev" </dev/null >"$work/box.json" || true
python3 - "$work/box.json" "$fake/dev/hidraw0" <<'PY' || fail "the JSON report (above) is wrong"
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
boxes = [o for o in objects if o["type"] == "error" and o.get("node") == sys.argv[2]]
assert boxes and boxes[0]["reason"] == "Is a directory" and boxes[0]["id"] == "04D9:E002", objects
PY
echo "the unopenable box is reported with its node, reason and remedy"

echo "== options in any order; bad ones refused with status 2"
for args in "--sim --json" "--json --sim"; do
  # shellcheck disable=SC2086
  monitor $args </dev/null >"$work/order.out"
  grep -q '"type":"event","time":"[^"]*","slot":1,"code":1,' "$work/order.out" ||
    fail "monitor $args did not play the session in JSON"
done
set +e
monitor --bogus >/dev/null 2>"$work/opt.err"; bogus=$?
monitor --sim --real --json >"$work/opt.json" 2>/dev/null; both=$?
monitor --json --sim --sim-library "$work/none.so" >"$work/load.json" 2>"$work/load.err"; load=$?
set -e
[ "$load" -eq 1 ] && [ ! -s "$work/load.err" ] &&
  grep -q '"type":"error".*"message":"cannot load '"$work"'/none.so: ' "$work/load.json" ||
  fail "a library that does not load: status $load, $(cat "$work/load.json" "$work/load.err")"
[ "$bogus" -eq 2 ] && grep -q '^monitor: unknown option "--bogus"; usage' "$work/opt.err" ||
  fail "--bogus: status $bogus, $(cat "$work/opt.err")"
[ "$both" -eq 2 ] && grep -q '"type":"error".*"message":"--sim and --real exclude' "$work/opt.json" ||
  fail "--sim --real: status $both, $(cat "$work/opt.json")"
echo "options are taken in any order; bad ones are refused"

echo "== --contacts and --region: callers named, numbers formatted, withheld callers in words"
printf 'name,number\n"Wang, Li",+86 1380 0555\nChina Mobile,10086\n' >"$work/contacts.csv"
callers=(--region cn --contacts "$work/contacts.csv" --contacts tests/monitor/contacts/card-4.0.vcf)
printf 'feed FF 03 D1 EE 50\nquit\n' | monitor --json --stay --sim "${callers[@]}" >"$work/callers.json"
python3 - "$work/callers.json" <<'PY' || fail "callers in the JSON output (above) are wrong"
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
notes = [o["text"] for o in objects if o["type"] == "note"]
assert any(n.startswith("2 numbers from contacts ") for n in notes), notes
assert any(n.startswith("3 numbers from contacts ") and n.endswith("card-4.0.vcf") for n in notes), notes
calls = [o for o in objects if o["type"] == "event" and o["code"] in (14, 24, 25, 26)]
by_number = {o["number"]: o for o in calls}
wang = by_number["13800555"]
assert wang["name"] == "Wang, Li" and wang["formatted"] == "13800555", wang
assert by_number["10086"]["name"] == "China Mobile", by_number["10086"]
assert by_number["P"]["formatted"] == "withheld" and by_number["P"]["name"] == "", by_number["P"]
for o in calls:
    assert all(k in o for k in ("name", "formatted", "number_type", "area")), o
PY
printf 'feed FF 03 D1 EE 50\nquit\n' | monitor --stay --sim "${callers[@]}" >"$work/callers.out"
grep -q 'event  14 .*number "13800555"  Wang, Li$' "$work/callers.out" ||
  { cat "$work/callers.out"; fail "the text output does not name the caller"; }
grep -q 'event  14 .*number "P"  withheld$' "$work/callers.out" ||
  { cat "$work/callers.out"; fail "the text output does not say withheld"; }
set +e
monitor --sim --contacts "$work/none.vcf" </dev/null >/dev/null 2>"$work/contacts.err"; missing=$?
monitor --sim --region XX </dev/null >/dev/null 2>"$work/region.err"; region=$?
set -e
[ "$missing" -eq 2 ] && grep -q "^monitor: contacts $work/none.vcf: cannot read: No such file" \
  "$work/contacts.err" || fail "a missing contacts file: status $missing, $(cat "$work/contacts.err")"
[ "$region" -eq 2 ] && grep -q '^monitor: --region wants a two-letter region code' "$work/region.err" ||
  fail "an unknown region: status $region, $(cat "$work/region.err")"
echo "callers are named and their numbers formatted; bad contacts files and regions are refused"

echo "== offline decoder: bad captures are refused with a reason"
decode_case() {   # input text, expected status, expected message (a line of stderr)
  set +e
  printf '%b' "$1" | "$DECODER" - >"$work/dec.out" 2>"$work/dec.err"
  local status=$?
  set -e
  [ "$status" -eq "$2" ] || fail "capture '$1': status $status, not $2"
  [ -z "$3" ] || expect_lines "$work/dec.err" "$3"
}
decode_case '200 FF 01 E5\n' 1 '-:1: "200" is not hex bytes; a time stamp ends with a colon ("200: ...")'
decode_case '200: FF 01 E5\nFF 0\n' 1 '-:2: "0" has an odd number of digits: a hex byte needs two'
decode_case 'FF 01 E5 GG\n' 1 "-:1: unexpected character 'G'"
decode_case '200: FF01E5\n' 0 ''
expect_lines "$work/dec.out" "1 reads, 1 events"
set +e
"$DECODER" "$work" >/dev/null 2>"$work/dir.err"; dir=$?
set -e
[ "$dir" -eq 1 ] || fail "a directory as capture: status $dir"
expect_lines "$work/dir.err" "decode_capture: cannot read $work: Is a directory"
echo "the decoder refuses directories and explains bad bytes"

echo "== demo offline: options before or after the capture"
for args in "--trace" "--trace captures/incoming_call.hex" "captures/incoming_call.hex --trace"; do
  # shellcheck disable=SC2086
  DEMO_BUILD=$BUILD tools/demo.sh offline $args >"$work/demo.out" ||
    fail "demo offline $args failed"
  grep -q '^          | ' "$work/demo.out" || fail "demo offline $args printed no trace"
  expect_lines "$work/demo.out" "18 reads, 15 events"
done
DEMO_BUILD=$BUILD tools/demo.sh offline --clock 12251430 >"$work/demo.out"
expect_lines "$work/demo.out" "18 reads, 15 events"
echo "demo offline takes its options in any order"

echo "test-monitor: the monitor and the decoder answered every case as they should"
