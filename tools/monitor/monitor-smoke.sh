#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the monitor's simulated session and checks that the host saw the session's events.
set -euo pipefail
monitor=$1
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
chmod 700 "$run"
out=$(XDG_RUNTIME_DIR=$run LINEBOX_TRACE= timeout 60 "$monitor" --sim --json </dev/null)
echo "$out"
expect() {
  if ! grep -q "$1" <<<"$out"; then
    echo "monitor-smoke: missing $2"
    exit 1
  fi
}
expect '"code":1,.*"value":1}' "event 1 for slot 1"
expect '"code":11,' "ringing"
expect '"code":14,.*"value":16,"text":"[0-9]\{8\}13800555"' "the caller ID with its number"
expect '"code":16,.*"value":4}' "DTMF digit 4"
expect '"command":"dial 10086","result":1' "the dial command sent"
expect '"code":26,.*"text":"[0-9]\{8\}10086"' "the dialled-number upload"
expect '"code":2,.*"value":1}' "event 2 for slot 1"
echo "monitor-smoke: the session's events reached the host"
