#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its seeds in fuzz/corpus/<target>/.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
seeds_root="$(cd "$(dirname "$0")" && pwd)/corpus"
found=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  if [ -d "$seeds_root/$name" ]; then
    cp "$seeds_root/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  log=$(mktemp)
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=4096 "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    rm -rf "$corpus" "$log"
    echo "$name failed"
    exit 1
  fi
  tail -n 1 "$log"
  rm -rf "$corpus" "$log"
done
[ $found -eq 1 ] || echo "no fuzz targets built"
