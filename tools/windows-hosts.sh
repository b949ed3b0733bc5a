#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hosts of the Windows bundle, linked as each kind of Windows host links and run under Wine:
#   tools/windows-hosts.sh BUNDLE WORK
# - the names a 32-bit compiler makes from linebox.h (InitQKUsb@8) are those the module
#   definitions and import libraries of the bundle carry, for every export;
# - the zip's examples, built from the zip alone: examples/windows/host.c linked with MinGW
#   (32 and 64 bit, -llinebox against liblinebox.dll.a) and the MSVC way (clang in MSVC mode,
#   lld-link, linebox.lib); examples/windows/sim_call.c (host.c playing a call on a simulated
#   box) the same ways against linebox-sim, and run under Wine beside linebox-sim.dll: it must
#   print the ring, the call's date stamp and number apart, and the box's removal. The zip
#   holds no other example.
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

run_sim_call() {   # exe, description: runs it beside linebox-sim.dll, as the zip ships it
  local exe=$1 what=$2 dir arch out
  dir=$(dirname "$exe")
  arch=$(basename "$dir")
  cp "$bundle/$arch/linebox-sim.dll" "$dir/"
  if ! out=$(cd "$dir" && WINEDEBUG=-all timeout 120 wine "$(basename "$exe")" 2>"$exe.log"); then
    echo "$out"
    fail "$what failed"
    return
  fi
  out=$(tr -d '\r' <<<"$out")
  # The date stamp and the number apart, then the box's removal, which ends the host.
  if grep -qx 'incoming call: date 12-24 21:30, number 13800555' <<<"$out" &&
     grep -qx 'event 11, value 0' <<<"$out" && grep -qx 'event 2, value 1' <<<"$out"; then
    echo "$what: $(grep 'incoming call' <<<"$out")"
  else
    echo "$out"
    fail "$what did not print the call as it should"
  fi
}

# The imports of a host: the DLL's calls by plain names.
check_imports() {   # exe, objdump, dll
  local names
  names=$("$2" -p "$1" | awk -v dll="$3" '$0 ~ "DLL Name: " dll "$" {on=1; next}
                                          on && /DLL Name:/ {on=0}
                                          on && NF == 3 && $2 ~ /^[0-9]+$/ {print $3}')
  if [ -z "$names" ] || grep -q '@' <<<"$names"; then
    fail "$1 does not import plain names from $3: $(echo $names)"
  fi
}

# The examples as the zip holds them, built from the zip alone: its include\, examples\ and
# import libraries.
examples=$bundle/examples/windows
for pair in x86:i686 x64:x86_64; do
  arch=${pair%%:*} cpu=${pair#*:}
  cc=$cpu-w64-mingw32-gcc
  mkdir -p "$work/mingw/$arch" "$work/msvc/$arch"
  # MinGW: the host against linebox.dll, the simulated call against linebox-sim.dll.
  $cc -Wall -Wextra -Werror -I "$bundle/include" "$examples/host.c" -L "$bundle/$arch" \
    -llinebox -o "$work/mingw/$arch/host.exe" || fail "MinGW $arch: host.c does not link"
  $cc -Wall -Wextra -Werror -I "$bundle/include" "$examples/sim_call.c" -L "$bundle/$arch" \
    -llinebox-sim -o "$work/mingw/$arch/sim_call.exe" || fail "MinGW $arch: sim_call.c does not link"
  check_imports "$work/mingw/$arch/host.exe" "$cpu-w64-mingw32-objdump" linebox.dll
  check_imports "$work/mingw/$arch/sim_call.exe" "$cpu-w64-mingw32-objdump" linebox-sim.dll
  run_sim_call "$work/mingw/$arch/sim_call.exe" "MinGW $arch, -llinebox-sim"

  # The MSVC way: clang in MSVC mode compiles, lld-link links against the .lib files.
  target=$cpu-pc-windows-msvc
  [ "$arch" = x86 ] && cpu_macro=-D_X86_ || cpu_macro=-D_AMD64_
  mingw_lib=/usr/$cpu-w64-mingw32/lib
  cl=(clang --driver-mode=cl --target="$target" /nologo /W3 /WX /GS- /c "$cpu_macro"
      /clang:-fgnuc-version=4.2.1 -D__USE_MINGW_ANSI_STDIO=0 -imsvc /usr/share/mingw-w64/include -imsvc "$mingw_lib/../include"
      /I "$bundle/include")
  ok=1
  # Relative paths: clang-cl would read /work/... as an option.
  rel=$(realpath --relative-to=. "$examples")
  for source in "$rel/sim_call.c" tests/install/windows/no_crt_entry.c "$rel/host.c"; do
    "${cl[@]}" "$source" /Fo"$work/msvc/$arch/$(basename "$source" .c).obj" >"$work/msvc/$arch/cl.log" 2>&1 ||
      { cat "$work/msvc/$arch/cl.log"; fail "MSVC $arch: $source does not compile"; ok=0; }
  done
  [ $ok = 1 ] || continue
  safeseh=()
  [ "$arch" = x86 ] && safeseh=(/safeseh:no)   # mingw-w64's import libraries carry no SEH table
  for pair2 in host:linebox sim_call:linebox-sim; do
    exe=${pair2%%:*} lib=${pair2#*:}
    objects=("$work/msvc/$arch/no_crt_entry.obj" "$work/msvc/$arch/$exe.obj")
    lld-link /nologo /subsystem:console /nodefaultlib /entry:mainCRTStartup "${safeseh[@]}" \
      "${objects[@]}" "$bundle/$arch/$lib.lib" "$mingw_lib/libkernel32.a" \
      "$mingw_lib/libuser32.a" "$mingw_lib/libmsvcrt.a" /out:"$work/msvc/$arch/$exe.exe" ||
      { fail "MSVC $arch: $exe does not link against $lib.lib"; ok=0; }
  done
  [ $ok = 1 ] || continue
  check_imports "$work/msvc/$arch/host.exe" "$cpu-w64-mingw32-objdump" linebox.dll
  run_sim_call "$work/msvc/$arch/sim_call.exe" "MSVC way $arch, linebox-sim.lib"
done

# A refused start names its cause as the thread's last error: a second host of linebox.dll
# while a first one runs is refused with -1 and 183 (another process runs the library).
dir=$work/mingw/x86
cp "$bundle/x86/linebox.dll" "$dir/"
(cd "$dir" && WINEDEBUG=-all,+debugstr exec timeout 60 wine host.exe >first.out 2>&1) &
first=$!
for _ in $(seq 300); do   # its trace tells when it takes the claim
  grep -q 'Create mutex' "$dir/first.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
second=$(cd "$dir" && WINEDEBUG=-all timeout 60 wine host.exe 2>/dev/null | tr -d '\r' || true)
kill "$first" 2>/dev/null || true
wait "$first" 2>/dev/null || true
WINEDEBUG=-all wineserver -k 2>/dev/null || true
if grep -qx 'InitQKUsb returned -1 (cause 183)' <<<"$second"; then
  echo "a second host is refused with its cause: $second"
else
  fail "the second host did not print its refusal's cause: $second"
fi

# Every example the zip holds is one of those built and run above.
for file in $(cd "$bundle/examples" && find . -type f | sort); do
  case $file in
    ./windows/host.c | ./windows/sim_call.c) ;;
    *) fail "the zip holds an example that is not built and run here: examples/${file#./}" ;;
  esac
done
exit $status
