# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.20)
# Writes a module definition of a Windows DLL from the export lists (tools/exports.txt, and
# tools/exports-sim.txt for linebox-sim.dll). Run with cmake -P and:
#   EXPORTS_FILES  the lists, separated by "|" (a name, then its 32-bit argument bytes)
#   LIBRARY_NAME   the DLL's name without .dll
#   STYLE          link:   plain names, for linking the DLL itself (ld takes the __stdcall
#                          symbols InitQKUsb@8 for them: --enable-stdcall-fixup);
#                  import: for the import libraries hosts link and the .def the bundle ships;
#                          on 32 bit each row is "InitQKUsb@8 = InitQKUsb", the name a 32-bit
#                          caller looks for, imported by the plain name the DLL exports
#   BITS           32 or 64
#   OUT_FILE
# The Lb names of tools/exports.txt that carry no argument bytes belong to the Linux libraries
# only and are left out.
string(REPLACE "|" ";" EXPORTS_FILES "${EXPORTS_FILES}")
set(_text "LIBRARY ${LIBRARY_NAME}\nEXPORTS\n")
foreach(_file IN LISTS EXPORTS_FILES)
  file(STRINGS "${_file}" _lines)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "#.*" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
      continue()
    endif()
    if(NOT _line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)([ \t]+([0-9]+))?$")
      message(FATAL_ERROR "${_file}: cannot read the row \"${_line}\"")
    endif()
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" _name "${_line}")
    string(REGEX MATCH "[ \t][0-9]+$" _bytes "${_line}")
    string(STRIP "${_bytes}" _bytes)
    if(_bytes STREQUAL "")
      if(_name MATCHES "^Lb")
        continue()
      endif()
      message(FATAL_ERROR "${_file}: ${_name} lacks its 32-bit argument bytes")
    endif()
    if(STYLE STREQUAL "import" AND BITS STREQUAL "32")
      string(APPEND _text "    ${_name}@${_bytes} = ${_name}\n")
    else()
      string(APPEND _text "    ${_name}\n")
    endif()
  endforeach()
endforeach()
file(WRITE "${OUT_FILE}" "${_text}")
