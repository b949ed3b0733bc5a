# Cross build for Windows with mingw-w64 (x86_64). The posix thread model is used so that the
# C++ runtime's threads and mutexes are available; it is linked statically into linebox.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)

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

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LINEBOX_PLATFORM win32 CACHE STRING "Platform backend: posix or win32")
