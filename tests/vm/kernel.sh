# Sourced by the VM test scripts (after tools/need-packages.sh). vm_kernel CACHE sets KROOT to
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
