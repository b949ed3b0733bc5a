# SPDX-License-Identifier: MIT
# The one shell library of ./dev and the scripts, sourced by each:
#   need_packages PACKAGE...  installs from the Debian archive whichever of the packages is not
#                             installed yet; a package of another architecture (wine32:i386)
#                             adds that architecture first.
#   apt_update_once           refreshes the package index at most once per run, for the
#                             installs and for scripts that download packages themselves.
#   linebox_version [ROOT]    the library's version, as ROOT's include/linebox.h gives it (this
#                             tree's by default).
#   export_names [--windows] LIST...
#                             the export names of the lists (tools/exports.txt,
#                             tools/exports-sim.txt), sorted; with --windows only those the
#                             Windows DLLs export (the names with argument bytes).
LINEBOX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

linebox_version() {
  sed -n 's/^#define LINEBOX_VERSION "\(.*\)"/\1/p' "${1:-$LINEBOX_ROOT}/include/linebox.h"
}

export_names() {
  local windows=0
  if [ "${1:-}" = --windows ]; then windows=1; shift; fi
  sed 's/#.*//' "$@" | awk -v windows=$windows 'NF && (!windows || $2 ~ /^[0-9]+$/) {print $1}' |
    sort -u
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_update_once() {
  [ "${LINEBOX_APT_UPDATED:-0}" = 1 ] && return 0
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  export LINEBOX_APT_UPDATED=1
}

need_packages() {
  local missing=() pkg arch
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  for pkg in "${missing[@]}"; do
    case $pkg in
      *:*)
        arch=${pkg##*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] &&
           ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
          as_root dpkg --add-architecture "$arch"
          LINEBOX_APT_UPDATED=0   # the new architecture's index is not there yet
        fi ;;
    esac
  done
  printf '\n== installing %s\n' "${missing[*]}"
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    "${missing[@]}"
}
