# linebox.dll: the core objects and the Windows backend, with the exports of the module
# definition and no C or C++ runtime DLL beyond the system's msvcrt. Included by the
# top-level CMakeLists.txt when LINEBOX_PLATFORM is win32.
set(LINEBOX_WIN32_SYSTEM_LIBRARIES setupapi hid advapi32 user32 kernel32)
set(_def_source ${CMAKE_SOURCE_DIR}/platform/win32/linebox.def)
set(_exports ${CMAKE_SOURCE_DIR}/tools/exports.txt)
set(_def ${CMAKE_BINARY_DIR}/linebox.def)
add_custom_command(
  OUTPUT ${_def}
  COMMAND ${CMAKE_COMMAND} -DDEF_FILE=${_def_source} -DEXPORTS_FILE=${_exports}
          -DOUT_FILE=${_def} -P ${CMAKE_SOURCE_DIR}/platform/win32/make-def.cmake
  DEPENDS ${_def_source} ${_exports} ${CMAKE_SOURCE_DIR}/platform/win32/make-def.cmake
  COMMENT "Module definition of the implemented exports")

add_library(linebox SHARED ${LINEBOX_CORE_OBJECTS} $<TARGET_OBJECTS:lb_platform_win32>
            $<TARGET_OBJECTS:lb_platform_win32_hid> $<TARGET_OBJECTS:lb_platform_win32_dll> ${_def})
set_target_properties(linebox PROPERTIES PREFIX "" OUTPUT_NAME linebox)
target_link_libraries(linebox PRIVATE ${LINEBOX_WIN32_SYSTEM_LIBRARIES})
if(MINGW)
  # The __stdcall names (InitQKUsb@8) are exported under their plain names from the .def file.
  target_link_options(linebox PRIVATE -static -static-libgcc -static-libstdc++
                      -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
endif()

# linebox-sim.dll, for tests: the same library with the simulated box in place of the system's
# HID devices, exporting the LbSim calls beside the library's own.
add_subdirectory(${CMAKE_SOURCE_DIR}/platform/sim ${CMAKE_BINARY_DIR}/platform/sim)
set(_sim_exports ${CMAKE_SOURCE_DIR}/tools/exports-sim.txt)
set(_sim_def ${CMAKE_BINARY_DIR}/linebox-sim.def)
add_custom_command(
  OUTPUT ${_sim_def}
  COMMAND ${CMAKE_COMMAND} -DDEF_FILE=${_def_source} -DEXPORTS_FILE=${_exports}
          -DEXTRA_EXPORTS_FILE=${_sim_exports} -DLIBRARY_NAME=linebox-sim -DOUT_FILE=${_sim_def}
          -P ${CMAKE_SOURCE_DIR}/platform/win32/make-def.cmake
  DEPENDS ${_def_source} ${_exports} ${_sim_exports}
          ${CMAKE_SOURCE_DIR}/platform/win32/make-def.cmake
  COMMENT "Module definition of linebox-sim.dll")
add_library(linebox-sim SHARED ${LINEBOX_CORE_OBJECTS} $<TARGET_OBJECTS:lb_platform_win32>
            $<TARGET_OBJECTS:lb_hid_sim> $<TARGET_OBJECTS:lb_platform_win32_dll> ${_sim_def})
set_target_properties(linebox-sim PROPERTIES PREFIX "" OUTPUT_NAME linebox-sim)
target_link_libraries(linebox-sim PRIVATE ${LINEBOX_WIN32_SYSTEM_LIBRARIES})
if(MINGW)
  target_link_options(linebox-sim PRIVATE -static -static-libgcc -static-libstdc++
                      -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
endif()

if(LINEBOX_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/win32/win32-tests.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/win32/win32-tests.cmake)
endif()
