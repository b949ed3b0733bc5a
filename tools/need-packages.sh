# Sourced by ./dev and the test scripts. need_packages PACKAGE... installs from the Debian
# archive whichever of the packages is not installed yet; a package of another architecture
# (wine32:i386) adds that architecture first. apt_update_once refreshes the package index at
# most once per run, for the installs and for scripts that download packages themselves.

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
