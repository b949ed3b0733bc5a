# SPDX-License-Identifier: MIT
# The shared part of the mingw-w64 toolchain files: they set CMAKE_SYSTEM_PROCESSOR and _mingw
# (the target triple) and include this.
set(CMAKE_SYSTEM_NAME Windows)

foreach(_suffix -posix "")
  find_program(_mingw_cxx ${_mingw}-g++${_suffix})
  find_program(_mingw_cc ${_mingw}-gcc${_suffix})
  if(_mingw_cxx AND _mingw_cc)
    break()
  endif()
endforeach()
set(CMAKE_C_COMPILER ${_mingw_cc})
set(CMAKE_CXX_COMPILER ${_mingw_cxx})
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(LINEBOX_TARGET_TRIPLE ${_mingw})

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LINEBOX_PLATFORM win32 CACHE STRING "Platform backend: posix or win32")
