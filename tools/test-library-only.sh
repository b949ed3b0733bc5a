#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A packager's build of the library alone: a plain configure on a machine without GoogleTest,
# Google Benchmark, SQLite or cpp-httplib (hidden from CMake here) succeeds, leaves the tests,
# benchmarks and tools out with a note, builds and installs the libraries; a part asked for by
# name still insists on its packages.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
source "$ROOT/tools/need-packages.sh"
need_packages cmake ninja-build g++

fail() { echo "test-library-only: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON)
export PKG_CONFIG_LIBDIR=$work/no-pkg-config   # cpp-httplib is found through pkg-config

PKG_CONFIG_LIBDIR=$PKG_CONFIG_LIBDIR cmake -S . -B "$work/build" -G Ninja "${hidden[@]}" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the plain configure failed"; }
for part in TESTS BENCH TOOLS; do
  grep -q "LINEBOX_$part left out" "$work/configure.log" ||
    { cat "$work/configure.log"; fail "no note that LINEBOX_$part is left out"; }
done
cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; fail "the library alone does not build"; }
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
for file in include/linebox.h lib/liblinebox.so.1 lib/liblinebox-sim.so.1 lib/pkgconfig/linebox.pc; do
  [ -e "$work/prefix/$file" ] || fail "the install lacks $file"
done
[ ! -e "$work/prefix/bin" ] || fail "programs were installed without the tools"
echo "a plain configure without the test and tool packages builds and installs the library"

if cmake -S . -B "$work/insist" -G Ninja "${hidden[@]}" -DLINEBOX_TESTS=ON >"$work/insist.log" 2>&1; then
  fail "-DLINEBOX_TESTS=ON configured without GoogleTest"
fi
echo "test-library-only: -DLINEBOX_TESTS=ON insists on GoogleTest"
