#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's kernel in qemu with an initramfs of busybox, the HID modules and the given
# static guest programs, runs the programs one after another inside, and powers off.
# The console goes to $WORK/console.txt (carriage returns removed) and to stdout.
#
# Usage: run-vm.sh WORK KERNEL_ROOT PROGRAM [PROGRAM...]
#   KERNEL_ROOT: a folder holding boot/vmlinuz-* and lib/modules/* (an extracted kernel
#                package). Each PROGRAM runs as /bin/<its name>, with XDG_RUNTIME_DIR set.
# Exit status: 0 when every program ended with 0; 1 otherwise; 2 when the VM did not start.
# Env: VM_TIMEOUT (s, whole run, default 60), VM_MEM (MiB, default 256), VM_APPEND (more
# kernel arguments).
set -euo pipefail
source "$(dirname "$0")/vm.sh"

work=$1
kroot=$2
shift 2
[ $# -gt 0 ] || { echo "usage: $0 WORK KERNEL_ROOT PROGRAM..."; exit 2; }
timeout_s=${VM_TIMEOUT:-60}
mem=${VM_MEM:-256}
modules="hid hid-generic uhid"   # this order: hid-generic is what makes hidraw nodes

kver=$(vm_kernel_version "$kroot" drivers/hid/uhid)
[ -n "$kver" ] || { echo "run-vm: no kernel with uhid.ko under $kroot"; exit 2; }

# The kernel's own decompressor is slow under emulation: boot the uncompressed image through
# its PVH entry instead, unpacked once beside the package's vmlinuz. The compressed image
# still serves when the unpacking fails.
kernel=$kroot/boot/vmlinuz-$kver
unpacked=$kroot/boot/vmlinux-$kver
if [ ! -s "$unpacked" ] && command -v xz >/dev/null; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" 2>/dev/null | head -1 | cut -d: -f1 || true)
  if [ -n "$offset" ]; then
    tail -c +$((offset + 1)) "$kernel" | xz -dcq >"$unpacked.partial" 2>/dev/null || true
    if head -c 4 "$unpacked.partial" | grep -q 'ELF'; then mv "$unpacked.partial" "$unpacked"; fi
    rm -f "$unpacked.partial"
  fi
fi
[ -s "$unpacked" ] && grep -q '^CONFIG_PVH=y' "$kroot/boot/config-$kver" 2>/dev/null && kernel=$unpacked

root=$work/initramfs
vm_initramfs_folder "$root" tmp
for m in $modules; do
  cp "$kroot/lib/modules/$kver/kernel/drivers/hid/$m.ko" "$root/lib/modules/$m.ko"
done
# Dynamic programs bring their shared libraries, at the paths the loader looks in.
copy_libraries() {
  { ldd "$1" 2>/dev/null || true; } | { grep -oE '/[^ ]+' || true; } | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
names=""
for program in "$@"; do
  copy_libraries "$program"
  strip -o "$root/bin/$(basename "$program")" "$program" 2>/dev/null || cp "$program" "$root/bin/"
  names="$names $(basename "$program")"
done

cat > "$root/init" <<INIT
$VM_INIT_START
mount -t tmpfs tmpfs /tmp
mkdir -p /run/user/0 && chmod 700 /run/user/0
export XDG_RUNTIME_DIR=/run/user/0 HOME=/tmp
echo "VM: kernel \$(uname -r), clock \$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null), up \$(cut -d' ' -f1 /proc/uptime)s"
for m in $modules; do
  insmod /lib/modules/\$m.ko || echo "VM: insmod \$m failed"
done
status=0
for p in $names; do
  echo "VM: running \$p at \$(cut -d' ' -f1 /proc/uptime)s"
  timeout $((timeout_s - 10)) /bin/\$p || status=1
done
echo "VM-EXIT=\$status up \$(cut -d' ' -f1 /proc/uptime)s"
poweroff -f
INIT
vm_pack_initramfs "$root" "$work/initramfs.cpio.gz"

# Guest processors, and idle polling (steadier report timing, at the cost of busy host
# processors) only where the host has plenty to spare.
cores=$(nproc 2>/dev/null || echo 2)
smp=$((cores < 4 ? cores : 4))
idle=""
[ "$cores" -ge 8 ] && idle="idle=poll"

boot() {   # seconds, accel args...
  local raw=$work/console.raw limit=$1
  shift
  timeout "$limit" qemu-system-x86_64 "$@" -m "$mem" -smp "$smp" \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 $idle ${VM_APPEND:-}" -nographic -no-reboot </dev/null >"$raw" 2>&1 || true
  tr -d '\r' <"$raw" >"$work/console.txt"
}

started=0
if [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then
  # Some hosts offer KVM that hangs early in the guest: a guest that has not finished in
  # a fraction of the time emulation needs is run again emulated.
  boot 20 -enable-kvm -cpu host
  grep -q 'VM-EXIT=' "$work/console.txt" && started=1 || echo "run-vm: KVM guest did not finish; using emulation"
fi
if [ $started = 0 ]; then
  boot "$timeout_s" -accel tcg,thread=multi
fi
cat "$work/console.txt"
grep -q 'VM: kernel' "$work/console.txt" || { echo "run-vm: the VM did not start"; exit 2; }
grep -q '^VM-EXIT=0 ' "$work/console.txt" || exit 1
