#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared libraries export exactly the C names hosts link against, and nothing else:
# liblinebox.so the names in tools/exports.txt; liblinebox-sim.so those and the names of the
# simulated box's API in tools/exports-sim.txt.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

source tools/lib.sh

check() {   # library, list files...
  local lib=$1; shift
  [ -e "$lib" ] || return 0
  local expected actual
  expected=$(export_names "$@")
  actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {print $3}' | sort -u)
  if [ "$actual" != "$expected" ]; then
    echo "exports of $lib differ from ${*}:"
    diff <(echo "$expected") <(echo "$actual") || true
    return 1
  fi
  echo "$lib: $(echo "$actual" | wc -l) exports, as listed"
}

status=0
check "$build/liblinebox.so" tools/exports.txt || status=1
check "$build/liblinebox-sim.so" tools/exports.txt tools/exports-sim.txt || status=1
exit $status
