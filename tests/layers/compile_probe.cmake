# SPDX-License-Identifier: MIT
# Compiles PROBE (which includes HEADER) with the include folders INCLUDES ("|"-separated) and
# checks the result against EXPECT: "allowed" must compile; "refused" must fail because HEADER
# is not found, not for any other reason.
string(REPLACE "|" ";" _includes "${INCLUDES}")
set(_flags)
foreach(_dir ${_includes})
  list(APPEND _flags -I${_dir})
endforeach()
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -DLINEBOX_BUILDING
          "-DLINEBOX_PROBE_HEADER=\"${HEADER}\"" ${_flags} ${PROBE}
  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(EXPECT STREQUAL "allowed")
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here:\n${_out}")
  endif()
elseif(_result EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled, against the layer order")
else()
  string(FIND "${_out}" "${HEADER}" _named)
  # gcc: "No such file or directory"; clang: "file not found".
  string(REGEX MATCH "No such file|file not found" _missing "${_out}")
  if(_named EQUAL -1 OR NOT _missing)
    message(FATAL_ERROR "${HEADER} failed for another reason than the layer order:\n${_out}")
  endif()
endif()
