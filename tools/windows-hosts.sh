#!/usr/bin/env bash
# Hosts of the Windows bundle, linked as each kind of Windows host links and run under Wine:
#   tools/windows-hosts.sh BUNDLE WORK
# - the names a 32-bit compiler makes from linebox.h (InitQKUsb@8) are those the module
#   definitions and import libraries of the bundle carry, for every export;
# - examples/windows/host.c linked with MinGW (32 and 64 bit, -llinebox against
#   liblinebox.dll.a) and the MSVC way (clang in MSVC mode, lld-link, linebox.lib), and run as
#   tests/install/windows/sim_call.c with linebox-sim.dll in the place of linebox.dll: each
#   must print the caller's number of the call it is fed.
# The MSVC way uses mingw-w64's Windows headers and system import libraries and no C runtime
# startup: Debian packages neither the Windows SDK nor Microsoft's C runtime.
# Expects WINEPREFIX ready (tools/test-wine.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh
bundle=$(realpath "$1") work=$(realpath -m "$2")
rm -rf "$work"
mkdir -p "$work"
status=0
fail() { echo "windows-hosts: $*"; status=1; }

# Every export of linebox.dll and linebox-sim.dll as a 32-bit caller names it.
{
  echo '#include "linebox.h"'
  echo '#include "linebox_sim.h"'
  echo 'void* const linebox_exports[] = {'
  export_names --windows tools/exports.txt tools/exports-sim.txt | sed 's/.*/    (void*)\&&,/'
  echo '};'
} >"$work/exports_ref.c"
i686-w64-mingw32-gcc -c -I "$bundle/include" "$work/exports_ref.c" -o "$work/exports_ref.o"
caller_names=$(i686-w64-mingw32-nm -u "$work/exports_ref.o" | awk '{sub(/^_/, "", $2); print $2}' |
               sort)
def_names=$(awk '/^EXPORTS/ {on=1; next} on && NF {print $1}' "$bundle/x86/linebox-sim.def" |
            sort)
if [ "$caller_names" != "$def_names" ]; then
  fail "x86/linebox-sim.def differs from the names 32-bit callers look for:"
  diff <(echo "$caller_names") <(echo "$def_names") || true
fi
# Linking that object against the import libraries needs every one of those names.
for lib in "$bundle/x86/liblinebox-sim.dll.a"; do
  printf 'int main(void) { return 0; }\n' >"$work/main.c"
  i686-w64-mingw32-gcc "$work/main.c" "$work/exports_ref.o" "$lib" -o "$work/exports_ref.exe" ||
    fail "the 32-bit exports do not all link against $lib"
done

run_sim_call() {   # exe, description: runs it beside linebox-sim.dll named linebox.dll
  local exe=$1 what=$2 dir arch out
  dir=$(dirname "$exe")
  arch=$(basename "$dir")
  cp "$bundle/$arch/linebox-sim.dll" "$dir/linebox.dll"
  if ! out=$(cd "$dir" && WINEDEBUG=-all timeout 120 wine "$(basename "$exe")" 2>"$exe.log"); then
    echo "$out"
    fail "$what failed"
    return
  fi
  if grep -q 'incoming call: .*13800555' <<<"$out"; then
    echo "$what: $(grep 'incoming call' <<<"$out" | tr -d '\r')"
  else
    echo "$out"
    fail "$what did not print the caller's number"
  fi
}

# The imports of a host: linebox.dll by plain names.
check_imports() {   # exe, objdump
  local names
  names=$("$2" -p "$1" | awk '/DLL Name: linebox.dll/ {on=1; next} on && /DLL Name:/ {on=0}
                               on && NF == 3 && $2 ~ /^[0-9]+$/ {print $3}')
  if [ -z "$names" ] || grep -q '@' <<<"$names"; then
    fail "$1 does not import plain names from linebox.dll: $(echo $names)"
  fi
}

for pair in x86:i686 x64:x86_64; do
  arch=${pair%%:*} cpu=${pair#*:}
  cc=$cpu-w64-mingw32-gcc
  mkdir -p "$work/mingw/$arch" "$work/msvc/$arch"
  # MinGW: the example alone, then the example playing a call.
  $cc -Wall -Wextra -Werror -I "$bundle/include" examples/windows/host.c -L "$bundle/$arch" \
    -llinebox -o "$work/mingw/$arch/host.exe" || fail "MinGW $arch: host.c does not link"
  $cc -Wall -Wextra -Werror -I "$bundle/include" -I examples/windows \
    tests/install/windows/sim_call.c -L "$bundle/$arch" -llinebox \
    -o "$work/mingw/$arch/sim_call.exe" || fail "MinGW $arch: sim_call.c does not link"
  check_imports "$work/mingw/$arch/host.exe" "$cpu-w64-mingw32-objdump"
  run_sim_call "$work/mingw/$arch/sim_call.exe" "MinGW $arch, -llinebox"

  # The MSVC way: clang in MSVC mode compiles, lld-link links against linebox.lib.
  target=$cpu-pc-windows-msvc
  [ "$arch" = x86 ] && cpu_macro=-D_X86_ || cpu_macro=-D_AMD64_
  mingw_lib=/usr/$cpu-w64-mingw32/lib
  cl=(clang --driver-mode=cl --target="$target" /nologo /W3 /WX /GS- /c "$cpu_macro"
      /clang:-fgnuc-version=4.2.1 -D__USE_MINGW_ANSI_STDIO=0 -imsvc /usr/share/mingw-w64/include -imsvc "$mingw_lib/../include"
      /I "$bundle/include" /I examples/windows)
  ok=1
  for source in tests/install/windows/sim_call.c tests/install/windows/no_crt_entry.c \
                examples/windows/host.c; do
    "${cl[@]}" "$source" /Fo"$work/msvc/$arch/$(basename "$source" .c).obj" >"$work/msvc/$arch/cl.log" 2>&1 ||
      { cat "$work/msvc/$arch/cl.log"; fail "MSVC $arch: $source does not compile"; ok=0; }
  done
  [ $ok = 1 ] || continue
  safeseh=()
  [ "$arch" = x86 ] && safeseh=(/safeseh:no)   # mingw-w64's import libraries carry no SEH table
  for exe in host sim_call; do
    objects=("$work/msvc/$arch/no_crt_entry.obj" "$work/msvc/$arch/$exe.obj")
    lld-link /nologo /subsystem:console /nodefaultlib /entry:mainCRTStartup "${safeseh[@]}" \
      "${objects[@]}" "$bundle/$arch/linebox.lib" "$mingw_lib/libkernel32.a" \
      "$mingw_lib/libuser32.a" "$mingw_lib/libmsvcrt.a" /out:"$work/msvc/$arch/$exe.exe" ||
      { fail "MSVC $arch: $exe does not link against linebox.lib"; ok=0; }
  done
  [ $ok = 1 ] || continue
  check_imports "$work/msvc/$arch/host.exe" "$cpu-w64-mingw32-objdump"
  run_sim_call "$work/msvc/$arch/sim_call.exe" "MSVC way $arch, linebox.lib"
done
exit $status
