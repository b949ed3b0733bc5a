#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hidraw backend and the whole library on the real kernel HID stack: a small qemu VM with
# Debian's own kernel, the hid, hid-generic and uhid modules, and static guest programs that
# create virtual boxes through /dev/uhid and check what the library makes of them.
# Installs what it needs (qemu, busybox, cpio; the kernel goes into a cache in the build tree).
#
# With --bench it runs the latency benchmark instead: library against hidapi (installed for
# this only, as a yardstick) on the same virtual box.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=test
[ "${1:-}" = --bench ] && mode=bench
ROOT=$(pwd)
BUILD=${LINEBOX_VM_BUILD:-$ROOT/build-vm}
CACHE=$BUILD/kernel-cache

log() { printf '%s\n' "test-vm: $*"; }

source "$ROOT/tools/lib.sh"
source "$ROOT/tests/vm/vm.sh"


need_packages qemu-system-x86 busybox-static cpio xz-utils liburing-dev
targets="lb_vm_backend_check lb_vm_library_check"
bench=OFF
if [ $mode = bench ]; then
  need_packages libhidapi-dev
  targets=lb_vm_bench
  bench=ON
fi
vm_kernel "$CACHE"

log "building the guest programs"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEBOX_VM_GUEST=ON \
  -DLINEBOX_VM_BENCH=$bench -DLINEBOX_TESTS=OFF -DLINEBOX_BENCH=OFF >/dev/null
programs=()
for target in $targets; do
  if cmake --build "$BUILD" --target help | grep -q "^$target:"; then
    cmake --build "$BUILD" --target "$target" >/dev/null
    programs+=("$BUILD/vm/$target")
  fi
done

if [ ${#programs[@]} -eq 0 ]; then
  log "no guest programs in this build (the hidraw backend is not part of it): skipped"
  echo "the VM checks: no guest programs in this build" >>"${LINEBOX_SKIPPED:-/dev/null}"
  exit 0
fi
log "booting $(basename "$KROOT")"
start=$(date +%s.%N)
status=0
# The benchmark's rounds (21 with io_uring, 21 with it refused) take about three minutes under
# emulation. Its guest reads time from
# the TSC, as real machines do: the emulated HPET turns every clock read into a trap of some
# microseconds, a cost no real machine has and one that would weigh on whichever side reads
# the clock more often.
if [ $mode = bench ]; then
  export VM_TIMEOUT=${VM_TIMEOUT:-480}
  export VM_APPEND=${VM_APPEND:-clocksource=tsc tsc=reliable}
fi
"$ROOT/tests/vm/run-vm.sh" "$BUILD/vm-run" "$KROOT" "${programs[@]}" >"$BUILD/vm-run.log" 2>&1 ||
  status=1
grep -E '^(run-vm|PASS|FAIL|INFO|vm-[a-z]+:)|VM' "$BUILD/vm-run.log" || true
if [ $mode = bench ]; then
  grep -Eq "^vm-bench: [1-9][0-9]* passed, 0 failed$" "$BUILD/vm-run/console.txt" || status=1
  [ $status = 0 ] || { log "benchmark FAILED (console: $BUILD/vm-run/console.txt)"; exit 1; }
  exit 0
fi
for program in "${programs[@]}"; do
  name=$(basename "$program")
  name=${name#lb_vm_}
  grep -Eq "^vm-${name%_check}: [1-9][0-9]* passed, 0 failed$" "$BUILD/vm-run/console.txt" || status=1
done
log "VM run took $(awk "BEGIN {printf \"%.1f\", $(date +%s.%N) - $start}") s"
if [ $status != 0 ]; then
  log "FAILED (console: $BUILD/vm-run/console.txt)"
  exit 1
fi
log "passed"
