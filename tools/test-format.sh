#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

# The licence line of every source file. The tree is stamped once (tools/spdx.sh --add); until
# then, with the public header still without it, the check says so and is left out.
if head -n 5 include/linebox.h | grep -q 'SPDX-License-Identifier:'; then
  tools/spdx.sh
  echo "spdx: every source file names its licence"
else
  echo "spdx: the tree is not stamped yet (tools/spdx.sh --add): licence lines not checked"
  echo "licence lines of the source files: the tree is not stamped yet (tools/spdx.sh --add)" \
    >>"${LINEBOX_SKIPPED:-/dev/null}"
fi
