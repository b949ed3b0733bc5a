#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The monitor's live page in Debian's headless Chromium, driven by playwright-core from npm,
# against the monitor serving a simulated box. Installs what it needs; builds build/ when the
# monitor is missing. The page's screenshots (1280 and 390 px) are kept in build/web-test/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

source "$ROOT/tools/lib.sh"

need_packages chromium libsqlite3-dev libmicrohttpd-dev libphonenumber-dev libicu-dev \
  libmosquitto-dev pkg-config cmake ninja-build g++
# Node.js and npm: the machine's own when it has them, else Debian's.
command -v node >/dev/null && command -v npm >/dev/null || need_packages nodejs npm

monitor=build/tools/monitor/linebox-monitor
if [ ! -d build ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "${LINEBOX_JOBS:-6}" --target linebox-monitor >/dev/null

(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
out="$ROOT/build/web-test"
rm -rf "$out"
mkdir -p "$out"
timeout 300 node tests/web/page-test.mjs "$ROOT/$monitor" "$out"
