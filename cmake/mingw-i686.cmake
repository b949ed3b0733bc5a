# SPDX-License-Identifier: MIT
# Cross build for Windows with mingw-w64 (i686). The posix thread model is used so that the
# C++ runtime's threads and mutexes are available; it is linked statically into linebox.dll.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
