#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lays out the Windows bundle from a 32-bit and a 64-bit mingw build:
#   tools/windows-bundle.sh OUT BUILD32 BUILD64
# OUT/x86 and OUT/x64: linebox.dll, linebox.lib, liblinebox.dll.a, linebox.def and the same for
# linebox-sim; OUT/debug/x86 and OUT/debug/x64: the unstripped DLLs and their .debug files;
# OUT/include, OUT/examples/windows, OUT/README.txt and OUT/LICENSE.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1") build32=$2 build64=$3
rm -rf "$out"
mkdir -p "$out/debug"
for pair in "x86:$build32" "x64:$build64"; do
  arch=${pair%%:*} build=${pair#*:}
  cmake --install "$build" --prefix "$out/$arch" >/dev/null
  mv "$out/$arch/debug" "$out/debug/$arch"
  rm -rf "$out/include"
  mv "$out/$arch/include" "$out/include"
  for file in linebox.dll linebox.lib liblinebox.dll.a linebox.def linebox-sim.dll \
              linebox-sim.lib liblinebox-sim.dll.a linebox-sim.def; do
    [ -f "$out/$arch/$file" ] || { echo "windows-bundle: $build gave no $file"; exit 1; }
  done
done
# Only the examples that build and run with the DLLs and headers of the bundle: the others use
# the Linux pump (linebox_posix.h).
mkdir -p "$out/examples"
cp -r examples/windows "$out/examples/windows"
# The licence, with Windows line ends as Notepad wants them.
sed 's/$//' LICENSE >"$out/LICENSE.txt"
source tools/lib.sh
version=$(linebox_version)
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$out/README.txt"
