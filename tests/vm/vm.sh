# SPDX-License-Identifier: MIT
# Sourced by the VM scripts: the kernel they boot and the initramfs they boot it with.
#
# vm_kernel CACHE (after tools/lib.sh) sets KROOT to
# Debian's current kernel package, extracted in CACHE: the image, its configuration and the
# modules the VMs load (HID, and virtio, 9p and overlayfs for Wine's VM); the rest of the
# package is 400 MB. The package is fetched with apt-get download when the index names one
# that CACHE lacks; with no index to ask, a kernel fetched earlier serves.

vm_kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}

vm_kernel() {   # cache folder
  local cache=$1 pkg cached
  mkdir -p "$cache"
  pkg=$(vm_kernel_package)
  if [ -z "$pkg" ]; then
    apt_update_once
    pkg=$(vm_kernel_package)
  fi
  if [ -z "$pkg" ]; then
    cached=$(ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -1 || true)
    [ -n "$cached" ] || { echo "vm: no kernel package found in the package index"; return 1; }
    KROOT=${cached%/}
    return 0
  fi
  KROOT=$cache/$pkg
  [ -d "$KROOT/boot" ] && return 0
  echo "vm: fetching $pkg"
  rm -rf "$KROOT" "$KROOT.partial" "$cache"/*.deb
  (cd "$cache" && apt-get download -qq "$pkg" >/dev/null) ||
    { apt_update_once; (cd "$cache" && apt-get download -qq "$pkg" >/dev/null); } || return 1
  mkdir -p "$KROOT.partial"
  local modules='./lib/modules/*/kernel'
  # A module folder that a kernel does not have is no error here; what the VM needs is
  # checked by its boot script.
  dpkg-deb --fsys-tarfile "$cache/${pkg}"_*.deb |
    tar -x -C "$KROOT.partial" --wildcards './boot/vmlinuz-*' './boot/config-*' \
      "$modules/drivers/hid/hid.ko" "$modules/drivers/hid/hid-generic.ko" \
      "$modules/drivers/hid/uhid.ko" "$modules/drivers/virtio/*" "$modules/net/9p/*" \
      "$modules/fs/9p/*" "$modules/fs/netfs/*" "$modules/fs/fscache/*" \
      "$modules/fs/overlayfs/*" 2>/dev/null || true
  if ! ls "$KROOT.partial"/boot/vmlinuz-* >/dev/null 2>&1; then
    echo "vm: no kernel image in $pkg"
    rm -rf "$KROOT.partial" "$cache"/*.deb
    return 1
  fi
  rm -rf "$cache"/linux-image-*-amd64   # kernels of earlier index states
  mv "$KROOT.partial" "$KROOT"
  rm -f "$cache"/*.deb
}

# The newest kernel version under KROOT with its image and the module (a path under
# kernel/, without .ko); empty when there is none.
vm_kernel_version() {   # kernel root, module
  local d v
  for d in $(ls -d "$1"/lib/modules/*/ 2>/dev/null | sort -V -r); do
    v=$(basename "$d")
    if [ -e "$d/kernel/$2.ko" ] && [ -e "$1/boot/vmlinuz-$v" ]; then
      echo "$v"
      return 0
    fi
  done
}

# An initramfs folder with busybox and the given folders, emptied first.
vm_initramfs_folder() {   # folder, subfolders...
  local root=$1 sub
  shift
  rm -rf "$root"
  mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/run" "$root/lib/modules"
  for sub in "$@"; do mkdir -p "$root/$sub"; done
  cp /bin/busybox "$root/bin/busybox"
}

# The first lines of every init: busybox's commands, the console, /proc, /sys and /run.
VM_INIT_START='#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /run'

# Packs the folder (with its executable init) into a gzip-compressed initramfs.
vm_pack_initramfs() {   # folder, output file
  chmod +x "$1/init"
  (cd "$1" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$2"
}
