#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version of include/linebox.h has its entry in CHANGELOG.md ("## [VERSION] - DATE"):
#   tools/check-changelog.sh [ROOT]     status 1, with the reason, when it has none
set -euo pipefail
root=${1:-$(dirname "$0")/..}
version=$(sed -n 's/^#define LINEBOX_VERSION "\(.*\)"/\1/p' "$root/include/linebox.h")
[ -n "$version" ] || { echo "check-changelog: include/linebox.h gives no LINEBOX_VERSION"; exit 1; }
if ! grep -qE "^## \[${version//./\\.}\]( |$)" "$root/CHANGELOG.md" 2>/dev/null; then
  echo "check-changelog: CHANGELOG.md has no entry \"## [$version]\" for the version of include/linebox.h"
  exit 1
fi
echo "check-changelog: CHANGELOG.md has the entry of $version"
