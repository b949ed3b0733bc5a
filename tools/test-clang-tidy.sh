#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over the portable core, with the checks of .clang-tidy; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 1; }
command -v clang-tidy >/dev/null || { echo "clang-tidy missing"; exit 1; }
files=$(git ls-files 'api/*.cpp' 'base/*.cpp' 'decode/*.cpp' 'protocol/*.cpp' 'trace/*.cpp' 'transport/*.cpp')
out=$(mktemp)
status=0
printf '%s\n' $files | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet >"$out" 2>/dev/null || status=1
if [ $status -ne 0 ] || grep -qE '(warning|error):' "$out"; then
  cat "$out"
  rm -f "$out"
  echo "clang-tidy: findings in the core"
  exit 1
fi
rm -f "$out"
echo "clang-tidy: $(echo $files | wc -w) files of the core, no findings"
