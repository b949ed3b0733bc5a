# SPDX-License-Identifier: MIT
# linebox.dll: the core objects and the Windows backend, with the exports of the module
# definition and no C or C++ runtime DLL beyond the system's msvcrt. Included by the
# top-level CMakeLists.txt when LINEBOX_PLATFORM is win32.
set(LINEBOX_WIN32_SYSTEM_LIBRARIES setupapi hid advapi32 user32 kernel32)
enable_language(RC)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(LINEBOX_WIN32_BITS 32)
  set(_llvm_machine i386)
else()
  set(LINEBOX_WIN32_BITS 64)
  set(_llvm_machine i386:x86-64)
endif()
set(_make_def ${PROJECT_SOURCE_DIR}/platform/win32/make-def.cmake)
set(_exports ${PROJECT_SOURCE_DIR}/tools/exports.txt)
set(_sim_exports ${PROJECT_SOURCE_DIR}/tools/exports-sim.txt)

# The import libraries hosts link: liblinebox.dll.a for MinGW, linebox.lib for MSVC, both made
# with kill-at from the decorated module definition, so that a 32-bit caller's InitQKUsb@8
# reaches the DLL's plain InitQKUsb. The linker's own import library, made from the plain
# names, goes to a folder of its own where nothing uses it.
find_program(LINEBOX_DLLTOOL NAMES ${LINEBOX_TARGET_TRIPLE}-dlltool dlltool)
find_program(LINEBOX_LLVM_DLLTOOL NAMES llvm-dlltool)
if(NOT LINEBOX_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found: no MSVC import libraries (package llvm)")
endif()

# One DLL of the library: name, its target's export name, description, export lists, and the
# objects after the core's.
function(linebox_dll name export_name description exports)
  string(REPLACE ";" "|" _export_files "${exports}")
  set(_link_def ${PROJECT_BINARY_DIR}/${name}-link.def)
  set(_import_def ${PROJECT_BINARY_DIR}/${name}.def)
  foreach(_style link import)
    if(_style STREQUAL "link")
      set(_out ${_link_def})
    else()
      set(_out ${_import_def})
    endif()
    add_custom_command(
      OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -DEXPORTS_FILES=${_export_files} -DLIBRARY_NAME=${name}
              -DSTYLE=${_style} -DBITS=${LINEBOX_WIN32_BITS} -DOUT_FILE=${_out} -P ${_make_def}
      DEPENDS ${exports} ${_make_def}
      COMMENT "Module definition of ${name}.dll (${_style})" VERBATIM)
  endforeach()

  set(LINEBOX_RC_NAME ${name})
  set(LINEBOX_RC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/platform/win32/version.rc.in
                 ${PROJECT_BINARY_DIR}/${name}-version.rc @ONLY)

  add_library(${name} SHARED ${LINEBOX_CORE_OBJECTS} ${ARGN} ${_link_def}
              ${PROJECT_BINARY_DIR}/${name}-version.rc)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/linker-implib)
  target_link_libraries(${name} PRIVATE ${LINEBOX_WIN32_SYSTEM_LIBRARIES})
  linebox_public_library(${name} ${export_name})
  if(MINGW)
    # The __stdcall names (InitQKUsb@8) are exported under their plain names from the .def file.
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++
                        -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
  endif()

  set(_implibs ${PROJECT_BINARY_DIR}/lib${name}.dll.a)
  set(_commands COMMAND ${LINEBOX_DLLTOOL} --kill-at -d ${_import_def} -D ${name}.dll
                -l ${PROJECT_BINARY_DIR}/lib${name}.dll.a)
  if(LINEBOX_LLVM_DLLTOOL)
    list(APPEND _implibs ${PROJECT_BINARY_DIR}/${name}.lib)
    list(APPEND _commands COMMAND ${LINEBOX_LLVM_DLLTOOL} -m ${_llvm_machine} -k -d ${_import_def}
         -D ${name}.dll -l ${PROJECT_BINARY_DIR}/${name}.lib)
  endif()
  add_custom_command(OUTPUT ${_implibs} ${_commands} DEPENDS ${_import_def}
                     COMMENT "Import libraries of ${name}.dll" VERBATIM)
  add_custom_target(${name}-implibs ALL DEPENDS ${_implibs})
endfunction()

linebox_dll(linebox linebox "linebox: USB telephone-line box driver library" "${_exports}"
            $<TARGET_OBJECTS:lb_platform_win32> $<TARGET_OBJECTS:lb_platform_win32_hid>
            $<TARGET_OBJECTS:lb_platform_win32_dll>)

# linebox-sim.dll, for tests and host development: the same library with the simulated box in
# place of the system's HID devices, exporting the LbSim calls beside the library's own.
linebox_dll(linebox-sim sim "linebox with simulated boxes, for tests and host development"
            "${_exports};${_sim_exports}" $<TARGET_OBJECTS:lb_platform_win32>
            $<TARGET_OBJECTS:lb_hid_sim> $<TARGET_OBJECTS:lb_api_sim_send>
            $<TARGET_OBJECTS:lb_api_sim_claim> $<TARGET_OBJECTS:lb_platform_win32_dll>)
