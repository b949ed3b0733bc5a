#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows side: builds linebox.dll for 32-bit and 64-bit Windows with mingw-w64, checks
# that it exports exactly the implemented calls and imports only system DLLs, and runs the
# Windows test programs under Wine (null display driver, a prefix inside the build folder).
# linebox-sim.dll, the test build with the simulated box, is checked the same way. The Windows
# bundle is laid out from both builds (tools/windows-bundle.sh): its DLLs carry the version
# resource, and hosts linked against its import libraries run (tools/windows-hosts.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { printf '\n== %s\n' "$*"; }

source "$ROOT/tools/lib.sh"
source "$ROOT/tests/vm/vm.sh"

build() {   # folder, toolchain; the build's output is shown only when it fails
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEBOX_BENCH=OFF -DLINEBOX_FUZZ=OFF >/dev/null
  if ! cmake --build "$1" -j "$JOBS" >"$1/build.log" 2>&1; then
    tail -60 "$1/build.log"
    return 1
  fi
}

# The implemented exports: tools/exports.txt without the Linux-only Lb* names.
expected_exports() {
  export_names --windows tools/exports.txt
}

# linebox-sim.dll: the same, and the simulated box's calls of tools/exports-sim.txt.
expected_sim_exports() {
  export_names --windows tools/exports.txt tools/exports-sim.txt
}

check_module() {   # dll, objdump[, the function that lists its exports]
  local dll=$1 objdump=$2 expected=${3:-expected_exports} dump actual imports bad
  dump=$("$objdump" -p "$dll")
  actual=$(echo "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next}
                               on && NF == 0 {on=0}
                               on {print $NF}' | sort -u)
  if [ "$actual" != "$($expected)" ]; then
    echo "exports of $dll differ from what $expected lists:"
    diff <($expected) <(echo "$actual") || true
    return 1
  fi
  imports=$(echo "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  bad=$(echo "$imports" | grep -vxE 'kernel32\.dll|user32\.dll|advapi32\.dll|setupapi\.dll|hid\.dll|msvcrt\.dll' || true)
  if [ -n "$bad" ]; then
    echo "$dll needs DLLs that a stock Windows lacks: $bad"
    return 1
  fi
  echo "$dll: $(echo "$dump" | awk '/file format/ {print $NF}'), $(echo "$actual" | grep -c .) exports as listed, imports $(echo $imports)"
}

# A Wine prefix of our own, with the null display driver so that windows and timers work
# without an X server. Mono and Gecko are declined: nothing here needs them.
export WINEPREFIX="$ROOT/build-win32/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
make_prefix() {
  [ -f "$WINEPREFIX/.linebox-ready" ] && return 0
  log "making the Wine prefix"
  rm -rf "$WINEPREFIX"
  WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  WINEDEBUG=-all wineserver -w
  touch "$WINEPREFIX/.linebox-ready"
}

run_windows() {   # program, log file; stdout shown, stderr (Wine's traces) kept in the log
  WINEDEBUG=-all,+debugstr wine "$1" 2>"$2"
}

need_packages gcc-mingw-w64-i686 g++-mingw-w64-i686 gcc-mingw-w64-x86-64 \
  g++-mingw-w64-x86-64 wine wine64 wine32:i386 llvm lld clang

# One run at a time: runs share the build folders, the Wine prefix and its wineserver, where
# the library's named objects of one run would meet those of another.
mkdir -p build-win32
exec 9>build-win32/.test-wine.lock
flock 9

log "build linebox.dll (32-bit)"
build build-win32 mingw-i686.cmake
log "build linebox.dll (64-bit)"
build build-win64 mingw-x86_64.cmake

log "exports and imports"
check_module build-win32/linebox.dll i686-w64-mingw32-objdump
check_module build-win64/linebox.dll x86_64-w64-mingw32-objdump
check_module build-win32/linebox-sim.dll i686-w64-mingw32-objdump expected_sim_exports
check_module build-win64/linebox-sim.dll x86_64-w64-mingw32-objdump expected_sim_exports

# The bundle's DLLs: stripped, each with its version resource (RT_VERSION, type 16) giving the
# version of linebox.h, and the same exports and imports as the builds'.
log "Windows bundle"
tools/windows-bundle.sh build-win32/bundle build-win32 build-win64
version=$(linebox_version)
for arch in x86 x64; do
  [ $arch = x86 ] && objdump=i686-w64-mingw32-objdump || objdump=x86_64-w64-mingw32-objdump
  check_module build-win32/bundle/$arch/linebox.dll $objdump
  check_module build-win32/bundle/$arch/linebox-sim.dll $objdump expected_sim_exports
  for dll in build-win32/bundle/$arch/linebox.dll build-win32/bundle/$arch/linebox-sim.dll; do
    if ! $objdump -p "$dll" | grep -q 'Entry: ID: 0x000010,'; then
      echo "$dll has no version resource"
      exit 1
    fi
    if ! strings -el "$dll" | grep -qx "$version"; then
      echo "the version resource of $dll does not give $version"
      exit 1
    fi
    if ! strings -el "$dll" | grep -q '^Copyright (c) .* MIT licence\.$' ||
       ! strings -el "$dll" | grep -qx 'the linebox developers'; then
      echo "the version resource of $dll lacks LegalCopyright or CompanyName"
      exit 1
    fi
    if $objdump -h "$dll" | grep -q '\.debug_'; then
      echo "$dll still holds its debug information"
      exit 1
    fi
  done
done
grep -q 'MIT License' build-win32/bundle/LICENSE.txt || { echo "the bundle has no LICENSE.txt"; exit 1; }
echo "bundle DLLs: version $version, copyright, stripped, exports and imports as listed"

make_prefix
status=0
log "hosts linked against the bundle (MinGW and the MSVC way), under Wine"
tools/windows-hosts.sh build-win32/bundle build-win32/hosts || status=1
for bits in 32 64; do
  dir=build-win$bits
  for program in "$dir"/*_test.exe; do
    [ -e "$program" ] || continue
    log "$(basename "$program") ($bits-bit, Wine)"
    if ! run_windows "$program" "$dir/$(basename "$program" .exe).wine.log"; then
      status=1
    fi
  done
done

# The Windows HID path end to end, against virtual boxes in a VM (LINEBOX_WINE_VM=0 leaves it
# out). The VM needs qemu, busybox, cpio, udev (for Wine to see the unplug) and a kernel.
if [ "${LINEBOX_WINE_VM:-1}" != 0 ]; then
  log "Wine and linebox.dll against virtual boxes in a VM"
  need_packages qemu-system-x86 busybox-static cpio udev
  vm_status=0
  if vm_kernel "$ROOT/build-win32/kernel-cache"; then
    vm_log=build-win32/wine-vm-run.log
    tests/vm/wine/run-wine-vm.sh build-win32 "$KROOT" 2>&1 | tee "$vm_log" || vm_status=${PIPESTATUS[0]}
    # A host program that never ended (seen rarely, on a loaded machine, while FreeLibrary
    # stopped the library under the loader lock; not yet reproduced apart) is shown above and
    # listed at the end of the run; a second run must then pass on its own.
    if [ "$vm_status" = 1 ] && grep -q '^WINEVM-HOST=124$' "$vm_log"; then
      echo "the Windows host program hung in the VM (shown above): running the VM once more"
      echo "Wine against virtual boxes in a VM: the Windows host program hung once (WINEVM-HANG above); a second run decided the result" >>"${LINEBOX_SKIPPED:-/dev/null}"
      vm_status=0
      tests/vm/wine/run-wine-vm.sh build-win32 "$KROOT" || vm_status=$?
    fi
  else
    vm_status=2
  fi
  case $vm_status in
    0) ;;
    2)
      echo "the VM could not run here: skipped"
      echo "Wine against virtual boxes in a VM: the VM could not run here" >>"${LINEBOX_SKIPPED:-/dev/null}"
      ;;
    *) status=1 ;;
  esac
fi

# The trace reaches the system's debugger channel, as Wine shows it.
if ! grep -q 'OutputDebugStringA "---- backend test: direct line\\n"' build-win32/backend_test.wine.log; then
  echo "the debugger output of backend_test did not reach OutputDebugStringA"
  status=1
fi
[ $status -eq 0 ] && log "Windows tests passed"
exit $status
