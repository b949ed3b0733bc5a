# SPDX-License-Identifier: MIT
# Reads the library's version from include/linebox.h into LINEBOX_HEADER_VERSION (MAJOR.MINOR.PATCH),
# so that the header, the sonames, the packages and the Windows version resource agree.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/linebox.h _version_lines
     REGEX "^#define LINEBOX_VERSION(_MAJOR|_MINOR|_PATCH)? ")
foreach(_line IN LISTS _version_lines)
  if(_line MATCHES "^#define LINEBOX_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)$")
    set(_version_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  elseif(_line MATCHES "^#define LINEBOX_VERSION +\"([^\"]*)\"$")
    set(_version_text ${CMAKE_MATCH_1})
  endif()
endforeach()
set(LINEBOX_HEADER_VERSION "${_version_MAJOR}.${_version_MINOR}.${_version_PATCH}")
if(NOT DEFINED _version_MAJOR OR NOT DEFINED _version_MINOR OR NOT DEFINED _version_PATCH
   OR NOT _version_text STREQUAL LINEBOX_HEADER_VERSION)
  message(FATAL_ERROR "include/linebox.h: LINEBOX_VERSION \"${_version_text}\" does not match "
                      "its MAJOR, MINOR and PATCH (${LINEBOX_HEADER_VERSION})")
endif()
