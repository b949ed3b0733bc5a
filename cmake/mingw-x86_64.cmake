# SPDX-License-Identifier: MIT
# Cross build for Windows with mingw-w64 (x86_64). The posix thread model is used so that the
# C++ runtime's threads and mutexes are available; it is linked statically into linebox.dll.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
