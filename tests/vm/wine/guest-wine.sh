#!/bin/bash
# Runs inside the VM, chrooted into the host's root (read-only over 9p) with tmpfs /tmp and
# /run: starts udevd (so that Wine sees the unplug), Wine with the prepared prefix, and the
# host program. Args: HOST_PROGRAM (Linux path of wine_vm_host.exe)
program=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home LANG=C.UTF-8 USER=root WINEPREFIX=/tmp/prefix
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"
if [ -x /lib/systemd/systemd-udevd ]; then
  /lib/systemd/systemd-udevd --daemon --resolve-names=never >/tmp/udevd.log 2>&1
  for _ in $(seq 50); do [ -S /run/udev/control ] && break; sleep 0.1; done
fi
wineserver -p
WINEDEBUG=-all wineboot >/tmp/wineboot.log 2>&1
cd "$(dirname "$program")"
# Through a file: Wine's console on the serial line drops the blanks of a program's output.
WINEDEBUG=-all wine "$program" >/tmp/host.log 2>&1
rc=$?
cat /tmp/host.log
wineserver -k
echo "WINEVM-HOST=$rc"
