#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo. Builds nothing itself; ./dev demo builds the monitor, the offline decoder and the
# libraries they load into build-demo/ first (DEMO_BUILD names another build folder).
#   ./dev demo [monitor options]      the live monitor: starts the library, prints every event;
#                                     with no real box it plays a session on a simulated box
#   ./dev demo offline [OPTIONS] [CAPTURE]
#                                     replays a capture of box bytes through the real decoder;
#                                     options and the capture in any order
#   ./dev demo --serve [ADDR:PORT]    the simulated session with the call log and the live page
#                                     (--real: a real box instead), the log the demo's own
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DEMO_BUILD:-build-demo}
if [ "${1:-}" = "offline" ]; then
  shift
  tool=$build/tools/decode_capture
  [ -x "$tool" ] || { echo "demo: $tool is missing; run ./dev demo offline" >&2; exit 1; }
  # Without a capture among the arguments, the realistic call is replayed.
  args=("$@") capture=no
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      --clock) i=$((i + 1)) ;;
      -) capture=yes ;;
      -*) ;;
      *) capture=yes ;;
    esac
  done
  [ "$capture" = yes ] || args+=(captures/incoming_call.hex)
  exec "$tool" "${args[@]}"
fi
monitor=$build/tools/monitor/linebox-monitor
[ -x "$monitor" ] || { echo "demo: $monitor is missing; run ./dev demo" >&2; exit 1; }
# The library keeps its slot store and single-instance claim in the user's runtime directory.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$PWD/$build/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
# With the live page: the session plays on the simulated box (--real: the user's box instead),
# its calls go to a log of the demo's own, not the user's, and the monitor stays after the
# session so that the page can be looked at (quit or Ctrl-C ends it).
for arg in "$@"; do
  if [ "$arg" = "--serve" ]; then
    extra=(--stay)
    printf '%s\n' "$@" | grep -qx -- '--real\|--sim' || extra+=(--sim)
    printf '%s\n' "$@" | grep -qx -- --log || extra+=(--log "$PWD/$build/demo-calls.db")
    echo "demo: open the page address printed below (on a simulated box, the session starts then)"
    exec "$monitor" "$@" "${extra[@]}"
  fi
done
exec "$monitor" "$@"
