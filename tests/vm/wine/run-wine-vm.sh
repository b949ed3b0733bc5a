#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows HID path end to end: boots Debian's kernel in qemu with uhid, plugs in virtual
# boxes (wine_boxes, a static Linux program), and runs the Windows host program
# (wine_vm_host.exe with linebox.dll) under the host's own Wine, chrooted into the host's
# root shared read-only over 9p. Wine's HID bus reads the boxes through hidraw.
#
# Usage: run-wine-vm.sh BUILD_DIR KERNEL_ROOT
#   BUILD_DIR: the 32-bit Windows build (linebox.dll, wine_vm_host.exe)
#   KERNEL_ROOT: an extracted kernel package (boot/vmlinuz-*, lib/modules/*)
# Exit status 0 when both sides passed; 2 when the VM could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../vm.sh"
root=$(cd "$here/../../.." && pwd)
build=$(cd "$1" && pwd)
kroot=$2
work=$build/wine-vm
timeout_s=${WINE_VM_TIMEOUT:-600}
host_timeout_s=${WINE_VM_HOST_TIMEOUT:-240}  # then the host program is shown as it stands

kver=$(vm_kernel_version "$kroot" drivers/hid/uhid)
[ -n "$kver" ] || { echo "run-wine-vm: no kernel with uhid.ko under $kroot"; exit 2; }
kmod=$kroot/lib/modules/$kver/kernel
modules="drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
  drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci net/9p/9pnet
  net/9p/9pnet_virtio fs/netfs/netfs fs/fscache/fscache fs/9p/9p fs/overlayfs/overlay
  drivers/hid/hid drivers/hid/hid-generic drivers/hid/uhid"

for m in $modules; do
  [ -e "$kmod/$m.ko" ] || { echo "run-wine-vm: the kernel lacks $m.ko"; exit 2; }
done

mkdir -p "$work"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -pthread -I"$root" -I"$root/include" \
  -o "$work/wine_boxes" "$here/wine_boxes.cpp" "$root/tests/vm/uhid_box.cpp"

# The Wine prefix, made on the host and used in the guest through an overlay. Wine's HID bus
# must read hidraw (SDL off), watch udev for the unplug, and leave the VM's input devices out.
prefix=$work/prefix
if [ ! -f "$prefix/.linebox-ready" ]; then
  rm -rf "$prefix"
  bus='HKLM\System\CurrentControlSet\Services\winebus'
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    wine reg add "$bus" /v DisableUdevd /t REG_DWORD /d 0 /f
    wine reg add "$bus" /v "Enable SDL" /t REG_DWORD /d 0 /f
    wine reg add "$bus" /v DisableInput /t REG_DWORD /d 1 /f
    wineserver -w
  ) >"$work/prefix.log" 2>&1
  touch "$prefix/.linebox-ready"
fi

initramfs=$work/initramfs
vm_initramfs_folder "$initramfs" host prefix-lower tree build
cp "$work/wine_boxes" "$initramfs/bin/wine_boxes"
names=""
for m in $modules; do
  cp "$kmod/$m.ko" "$initramfs/lib/modules/"
  names="$names $(basename "$m")"
done
cat >"$initramfs/init" <<INIT
$VM_INIT_START
for m in $names; do insmod /lib/modules/\$m.ko || echo "WINEVM: insmod \$m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
  echo "WINEVM: no host root"
wine_boxes /run/boxes.ready &
boxes=\$!
for _ in \$(seq 100); do [ -e /run/boxes.ready ] && break; sleep 0.1; done
# The tmpfs over /tmp hides what lies below it on the host: the prefix, and the tree and the
# build when they live there. Each is bound again on top.
mkdir -p /tree /build
mount --bind /host$prefix /prefix-lower
mount --bind /host$root /tree
mount --bind /host$build /build
mount -t tmpfs -o size=2g,mode=1777 tmpfs /host/tmp
[ -d /host$root/tests ] || { mkdir -p /host$root && mount --bind /tree /host$root; }
[ -e /host$build/linebox.dll ] || { mkdir -p /host$build && mount --bind /build /host$build; }
mount -t tmpfs -o mode=755 tmpfs /host/run
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mkdir -p /host/dev/shm /host/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /host/dev/shm
mount -t devpts devpts /host/dev/pts
mkdir -p /host/tmp/upper /host/tmp/overlay-work /host/tmp/prefix
mount -t overlay overlay -o lowerdir=/prefix-lower,upperdir=/host/tmp/upper,workdir=/host/tmp/overlay-work /host/tmp/prefix
HOST_TIMEOUT_S=$host_timeout_s timeout $((timeout_s - 60)) chroot /host /bin/bash $here/guest-wine.sh $build/wine_vm_host.exe
kill -TERM \$boxes
wait \$boxes
echo "WINEVM-BOXES=\$?"
poweroff -f
INIT
vm_pack_initramfs "$initramfs" "$work/initramfs.gz"

log=$work/console.txt
# idle=poll: Wine's write path then delays every report by about the same few milliseconds,
# so that the boxes can judge the pacing of a dial by the arrival of its reports.
set +e
timeout "$timeout_s" qemu-system-x86_64 -accel tcg,thread=multi -m 3072 -smp 4 \
  -kernel "$kroot/boot/vmlinuz-$kver" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 idle=poll" -nographic -no-reboot -nic none \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot </dev/null 2>&1 |
  tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tee "$log" |
  grep -E '^(PASS|FAIL|INFO|WINEVM|wine_)|: [0-9]+ passed' || true
set -e
# A VM that never got as far as the boxes could not run here; one that did must report the
# host program's result.
grep -q '^WINEVM-BOXES=' "$log" || { echo "run-wine-vm: the VM did not run"; exit 2; }
grep -q '^WINEVM-HOST=' "$log" || { echo "run-wine-vm: the host program did not run"; exit 1; }
if grep -q '^WINEVM-HANG:' "$log"; then
  sed -n '/^WINEVM-HANG:/,/^WINEVM-HANG: end/p' "$log"
fi
grep -q '^WINEVM-HOST=0$' "$log" && grep -q '^WINEVM-BOXES=0$' "$log"
