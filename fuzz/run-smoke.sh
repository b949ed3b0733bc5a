#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target for a bounded time, starting from its seeds in fuzz/corpus/<target>/,
# and checks that the run saw the code it is meant to fuzz: libFuzzer's final edge count must
# reach the target's floor (far above what its harness alone has), and the named functions
# must be among those it covered.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
seeds_root="$(cd "$(dirname "$0")" && pwd)/corpus"

# target: coverage floor (edges) and functions the run must cover. The harness of
# receive_fuzz reaches about 20 edges by itself; with the decoder about 240 within seconds.
declare -A floors=([receive_fuzz]=150)
declare -A needed=([receive_fuzz]="ReceiveCallback ExtractFrame ClassifyFrame")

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
  if ! "$target" -max_total_time="$seconds" -max_len=4096 -print_coverage=1 "$corpus" \
      >"$log" 2>&1; then
    tail -n 60 "$log"
    rm -rf "$corpus" "$log"
    echo "$name failed"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  floor=${floors[$name]:-0}
  missing=()
  for function in ${needed[$name]:-}; do
    grep -qE "^COVERED_FUNC: .* ${function}\(" "$log" || missing+=("$function")
  done
  covered=$(grep -c '^COVERED_FUNC:' "$log" || true)
  echo "$name: $edges edges (floor $floor), $covered functions covered"
  rm -rf "$corpus" "$log"
  if [ "$edges" -lt "$floor" ]; then
    echo "$name reached $edges coverage edges, fewer than its floor of $floor:" \
      "the code under test is not instrumented or not reached"
    exit 1
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$name never covered: ${missing[*]}"
    exit 1
  fi
done
[ $found -eq 1 ] || echo "no fuzz targets built"
