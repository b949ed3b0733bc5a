#!/usr/bin/env bash
# The demo: replays the shipped capture of an incoming call through the real decoder. Builds
# nothing itself; ./dev demo builds build/ first.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/tools/decode_capture
if [ ! -x "$tool" ]; then
  echo "demo: $tool is missing; run ./dev demo (or ./dev build) first" >&2
  exit 1
fi
exec "$tool" "$@" captures/incoming_call.hex
