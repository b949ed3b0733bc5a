#!/usr/bin/env bash
# The shared libraries export exactly the C names hosts link against, and nothing else.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
expected=$(sort tools/exports.txt)
status=0
for lib in "$build"/liblinebox*.so; do
  [ -e "$lib" ] || continue
  actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "exports of $lib differ from tools/exports.txt:"
    diff <(echo "$expected") <(echo "$actual") || true
    status=1
  else
    echo "$lib: $(echo "$actual" | wc -l) exports, as listed"
  fi
done
exit $status
