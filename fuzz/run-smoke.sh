#!/usr/bin/env bash
# Runs every fuzz target for a bounded time.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
found=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  corpus=$(mktemp -d)
  echo "fuzzing $(basename "$target") for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=4096 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
[ $found -eq 1 ] || echo "no fuzz targets built"
