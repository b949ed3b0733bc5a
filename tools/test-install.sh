#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Linux install as host developers meet it: installs build/ (made by ./dev test) into a
# temporary prefix, runs the installed linebox-monitor and linebox-decode, builds the host project of tests/install/host three ways (pkg-config,
# find_package, add_subdirectory of the source tree) and runs each against linebox-sim and
# linebox; then packs the Debian packages and the .tar.gz with CPack, unpacks the packages into
# a throw-away root and checks that each file is in its package, the copyright, dependencies,
# debug files and postinst, and that a host builds from the unpacked tree.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
build=${1:-build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

source "$ROOT/tools/lib.sh"
need_packages cmake gcc ninja-build pkg-config dpkg-dev file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "test-install: $*"; exit 1; }

# Each host run gets a runtime folder of its own (the slot store and the single-instance claim).
run_host() {   # program, what it should print
  local run out
  run=$(mktemp -d "$work/run.XXXX")
  chmod 700 "$run"
  if ! out=$(XDG_RUNTIME_DIR=$run LINEBOX_TRACE= timeout 60 "$1" 2>&1); then
    echo "$out"
    fail "$1 failed"
  fi
  grep -q "$2" <<<"$out" || { echo "$out"; fail "$1 did not print: $2"; }
  echo "  $(basename "$1"): $(grep "$2" <<<"$out")"
}

[ -e "$build/liblinebox.so" ] || cmake --build "$build" -j "$JOBS" >/dev/null
echo "install $build into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name liblinebox.so.1 -print -quit)")
[ -n "$libdir" ] || fail "no liblinebox.so.1 installed"
# Installed libraries are stripped, each with a debug link to the .debug file beside it.
for lib in liblinebox.so liblinebox-sim.so; do
  real=$(readlink -f "$libdir/$lib")
  [ "$(readlink "$libdir/$lib")" = "$lib.1" ] || fail "$lib does not point at $lib.1"
  [ -f "$real.debug" ] || fail "no $(basename "$real").debug beside $real"
  file -L "$real" | grep -q 'stripped' && ! file -L "$real" | grep -q 'not stripped' ||
    fail "$real is not stripped"
  readelf -d "$real" | grep -q "SONAME.*\[$lib.1\]" || fail "$real lacks the soname $lib.1"
  readelf --string-dump=.gnu_debuglink "$real" | grep -q "$(basename "$real").debug" ||
    fail "$real has no debug link"
done

echo "the installed programs"
tools/monitor/monitor-smoke.sh "$prefix/bin/linebox-monitor" >"$work/monitor.log" 2>&1 ||
  { tail -20 "$work/monitor.log"; fail "the installed linebox-monitor did not play its session"; }
tail -1 "$work/monitor.log"
"$prefix/bin/linebox-decode" captures/incoming_call.hex >"$work/decode.log" 2>&1 ||
  { cat "$work/decode.log"; fail "the installed linebox-decode failed"; }
grep -q . "$work/decode.log" || fail "the installed linebox-decode printed nothing"

echo "host by pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion linebox)" = "$(linebox_version)" ] ||
  fail "linebox.pc gives another version than linebox.h"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -DLINEBOX_HOST_SIM tests/install/host/host.c -o "$work/pc_host_sim" \
  $(pkg-config --cflags --libs linebox-sim)
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror tests/install/host/host.c -o "$work/pc_host_real" \
  $(pkg-config --cflags --libs linebox)
LD_LIBRARY_PATH=$libdir run_host "$work/pc_host_sim" 'incoming call: .*13800555'
LD_LIBRARY_PATH=$libdir run_host "$work/pc_host_real" 'started and stopped'

host_project() {   # build folder, cmake arguments...
  local dir=$1; shift
  cmake -S tests/install/host -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
    >"$dir.log" 2>&1 || { tail -30 "$dir.log"; fail "configure of the host project failed"; }
  cmake --build "$dir" -j "$JOBS" >>"$dir.log" 2>&1 ||
    { tail -30 "$dir.log"; fail "build of the host project failed"; }
  run_host "$dir/host_sim" 'incoming call: .*13800555'
  run_host "$dir/host_real" 'started and stopped'
}
echo "host by find_package(linebox)"
host_project "$work/package" -DLINEBOX_HOST_WAY=package -DCMAKE_PREFIX_PATH="$prefix"
echo "host by add_subdirectory() of the source tree"
host_project "$work/subdirectory" -DLINEBOX_HOST_WAY=subdirectory -DLINEBOX_SOURCE_DIR="$ROOT"

echo "the .deb packages and .tar.gz"
(cd "$build" && cpack -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { tail -30 "$work/cpack.log"; fail "cpack failed"; }
! grep -i 'warning' "$work/cpack.log" || fail "cpack warned (above)"
ls "$work"/packages/linebox-*.tar.gz >/dev/null || fail "no .tar.gz"
root=$work/root
# Which package holds what: a file pattern per package; every file must match its package's.
declare -A holds=(
  [liblinebox1]='^/usr/lib/(.*/)?liblinebox(-sim)?\.so\.1(\.[0-9.]+)?$|^/(usr/)?lib/udev/rules\.d/70-linebox\.rules$'
  [liblinebox-dev]='^/usr/include/linebox(_posix|_sim)?\.h$|^/usr/lib/(.*/)?liblinebox(-sim)?\.so$|/pkgconfig/linebox(-sim)?\.pc$|/cmake/linebox/linebox[A-Za-z-]*\.cmake$'
  [linebox-tools]='^/usr/bin/linebox-(monitor|decode)$|^/usr/share/linebox/captures/[^/]+$'
  [liblinebox1-dbgsym]='^/usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$'
  [linebox-tools-dbgsym]='^/usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$'
)
for package in "${!holds[@]}"; do
  deb=$(ls "$work"/packages/"${package}"_*_amd64.*deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no package $package"
  dpkg-deb -f "$deb" Description | grep -q . || fail "$package has no description"
  dpkg-deb -x "$deb" "$root"
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
  case $package in
    *-dbgsym) ;;
    *)
      copyright=/usr/share/doc/$package/copyright
      grep -qxF "$copyright" <<<"$files" || fail "$package carries no $copyright"
      files=$(grep -vxF "$copyright" <<<"$files") ;;
  esac
  stray=$(grep -vE "${holds[$package]}" <<<"$files" || true)
  [ -z "$stray" ] || fail "$package holds files of another package: $stray"
  echo "  $package: $(grep -c . <<<"$files") files, each where it belongs"
done
# Debug files belong to the dbgsym packages: the shipped binaries keep only their build IDs.
! find "$root" -name '*.debug' -not -path '*/usr/lib/debug/.build-id/*' | grep . ||
  fail "debug files outside /usr/lib/debug/.build-id"
for so in "$root"/usr/lib/*/liblinebox.so.1 "$root"/usr/lib/liblinebox.so.1; do
  [ -e "$so" ] || continue
  id=$(readelf -n "$so" | awk '/Build ID/ {print $3}')
  [ -f "$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "no debug file for liblinebox.so.1 (build ID $id)"
done
copyright=$root/usr/share/doc/liblinebox1/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
  grep -qx 'License: MIT' "$copyright" && grep -q '^ Permission is hereby granted' "$copyright" ||
  fail "the copyright file is not in the machine-readable format with the MIT text"
[ "$(dpkg-deb -f "$work"/packages/liblinebox-dev_*.deb Depends)" = "liblinebox1 (= $(pkg-config --modversion linebox))" ] ||
  fail "liblinebox-dev does not depend on its own liblinebox1"
dpkg-deb -f "$work"/packages/liblinebox1_*.deb Depends | grep -q 'libc6' ||
  fail "liblinebox1 names no C library dependency"
ctl=$work/control
dpkg-deb -e "$work"/packages/liblinebox1_*.deb "$ctl"
grep -q 'udevadm trigger' "$ctl/postinst" && [ -f "$ctl/shlibs" ] ||
  fail "liblinebox1 lacks the udev trigger in postinst or its shlibs"
# Every box of the udev rule is one the postinst triggers.
while read -r vendor product; do
  grep -qiF "${vendor}:0000${product}" "$ctl/postinst" || fail "postinst does not trigger $vendor:$product"
done < <(sed -n 's/.*idVendor}=="\([0-9a-f]*\)".*idProduct}=="\([^"]*\)".*/\1 \2/p' \
           packaging/udev/70-linebox.rules)
sh -n "$ctl/postinst" || fail "postinst is not a valid shell script"
usage=$("$root/usr/bin/linebox-decode" 2>&1 || true)
grep -q '^usage: linebox-decode ' <<<"$usage" ||
  fail "linebox-decode does not name itself in its usage line: $usage"
"$root/usr/bin/linebox-decode" "$root/usr/share/linebox/captures/incoming_call.hex" | grep -q . ||
  fail "linebox-decode cannot replay the packaged capture"
pc=""
for dir in $(pkg-config --variable=pc_path pkg-config | tr ':' ' '); do
  [ -f "$root$dir/linebox.pc" ] && pc=$root$dir
done
[ -n "$pc" ] || fail "linebox.pc is in no folder pkg-config searches"
# shellcheck disable=SC2046
cc -DLINEBOX_HOST_SIM tests/install/host/host.c -o "$work/deb_host" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs linebox-sim)
LD_LIBRARY_PATH=$(dirname "$pc") run_host "$work/deb_host" 'incoming call: .*13800555'
tar -tzf "$work"/packages/linebox-*.tar.gz >"$work/tgz.list"
grep -q 'usr/share/doc/liblinebox1/copyright$' "$work/tgz.list" ||
  fail "the .tar.gz carries no licence"
echo "test-install: the install, the host projects and the packages work"
