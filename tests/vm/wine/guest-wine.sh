#!/bin/bash
# SPDX-License-Identifier: MIT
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
echo "INFO: udevd and Wine started in $SECONDS s"
cd "$(dirname "$program")"
# Through a file: Wine's console on the serial line drops the blanks of a program's output.
# A host program that has not ended in time is shown as it stands (what it printed and where
# each of its threads waits) before it is killed, so that a hang can be read from the log.
WINEDEBUG=-all wine "$program" >/tmp/host.log 2>&1 &
host=$!
deadline=$((SECONDS + ${HOST_TIMEOUT_S:-240}))
while kill -0 "$host" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
if kill -0 "$host" 2>/dev/null; then
  cat /tmp/host.log
  echo "WINEVM-HANG: the host program has not ended after ${HOST_TIMEOUT_S:-240} s; the processes:"
  ps -eo pid,ppid,stat,comm,args | awk '$2 != 2' | cut -c1-160
  # Where the threads of Wine's own processes wait (its HID driver host among them). It does
  # not reach a process that holds the loader lock.
  WINEDEBUG=-all timeout 120 winedbg --command "bt all" >/tmp/threads.log 2>&1
  cat /tmp/threads.log
  echo "WINEVM-HANG: end"
  kill -KILL "$host" 2>/dev/null
  wait "$host"
  rc=124
else
  wait "$host"
  rc=$?
  cat /tmp/host.log
fi
if [ $rc -ne 0 ]; then
  echo "INFO: wineboot said:"
  sed 's/^/INFO:   /' /tmp/wineboot.log | tail -20
fi
wineserver -k
echo "WINEVM-HOST=$rc"
