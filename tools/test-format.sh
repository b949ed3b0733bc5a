#!/usr/bin/env bash
# Every C and C++ file of the tree follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format missing"; exit 1; }
files=$(git ls-files '*.cpp' '*.h' '*.c')
if ! printf '%s\n' $files | xargs clang-format --dry-run --Werror 2>/tmp/linebox-format.$$; then
  head -n 40 /tmp/linebox-format.$$
  rm -f /tmp/linebox-format.$$
  echo "clang-format: the files above differ from .clang-format (run clang-format -i on them)"
  exit 1
fi
rm -f /tmp/linebox-format.$$
echo "clang-format: $(echo $files | wc -w) files follow .clang-format"
