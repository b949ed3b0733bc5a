# SPDX-License-Identifier: MIT
# Install rules (cmake --install BUILD --prefix PREFIX). Included by the top-level
# CMakeLists.txt when LINEBOX_INSTALL is on.
#
# Linux: the headers, liblinebox.so and liblinebox-sim.so with their version links, the
# pkg-config files, the CMake package (find_package(linebox): linebox::linebox, linebox::sim),
# linebox-monitor and linebox-decode, and the udev rule.
# Windows: the DLLs, their import libraries and module definitions, the headers; the DLLs'
# unstripped copies and debug files under debug/.
# The shipped libraries are stripped; their debug information sits beside them in .debug files
# that a debugger finds through each library's debug link.
# Linux components, one Debian package each (cmake/linebox-package.cmake): runtime (the
# libraries and the udev rule), dev (headers, the .so links, pkg-config files, CMake package)
# and tools (the programs and the captures they read). What names no component is runtime's.
include(CMakePackageConfigHelpers)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

set(LINEBOX_SPLIT_DEBUG ON CACHE BOOL "Install stripped libraries with their debug files")
set(LINEBOX_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Where the udev rule goes, relative to the prefix")

# Strips the installed file DIR/NAME after its debug information has gone to DIR/NAME.debug
# (and, with KEEP_DIR, an unstripped copy to KEEP_DIR/NAME).
function(linebox_install_split_debug dir name)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "KEEP_DIR" "")
  if(NOT LINEBOX_SPLIT_DEBUG OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(_keep "")
  if(_arg_KEEP_DIR)
    set(_keep "\${_root}/${_arg_KEEP_DIR}")
  endif()
  # The Debian packages get their debug files from CPack, into -dbgsym packages under
  # /usr/lib/debug/.build-id: what they stage stays whole.
  install(CODE "
    if(NOT \"\$ENV{LINEBOX_PACKAGING}\" STREQUAL \"DEB\")
      set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      set(LINEBOX_SPLIT_FILE \"\${_root}/${dir}/${name}\")
      set(LINEBOX_SPLIT_KEEP_DIR \"${_keep}\")
      set(LINEBOX_OBJCOPY \"${CMAKE_OBJCOPY}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/split-debug.cmake\")
    endif()" COMPONENT runtime)
endfunction()

set(_headers ${PROJECT_SOURCE_DIR}/include/linebox.h ${PROJECT_SOURCE_DIR}/include/linebox_sim.h)
if(NOT WIN32)
  list(APPEND _headers ${PROJECT_SOURCE_DIR}/include/linebox_posix.h)
endif()
install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(_libraries linebox)
if(TARGET linebox-sim)
  list(APPEND _libraries linebox-sim)
endif()

if(WIN32)
  foreach(_library IN LISTS _libraries)
    install(TARGETS ${_library} RUNTIME DESTINATION .)
    set(_implibs ${PROJECT_BINARY_DIR}/lib${_library}.dll.a ${PROJECT_BINARY_DIR}/${_library}.def)
    if(LINEBOX_LLVM_DLLTOOL)
      list(APPEND _implibs ${PROJECT_BINARY_DIR}/${_library}.lib)
    endif()
    install(FILES ${_implibs} DESTINATION .)
    linebox_install_split_debug(. ${_library}.dll KEEP_DIR debug)
  endforeach()
  return()
endif()

install(TARGETS ${_libraries} EXPORT lineboxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_library IN LISTS _libraries)
  linebox_install_split_debug(${CMAKE_INSTALL_LIBDIR} lib${_library}.so.${PROJECT_VERSION})
endforeach()

# pkg-config: linebox.pc and linebox-sim.pc, which find the prefix from their own folder, so
# that the tree works wherever it is installed or unpacked.
file(RELATIVE_PATH LINEBOX_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" LINEBOX_PC_TO_PREFIX "${LINEBOX_PC_TO_PREFIX}")
foreach(_library IN LISTS _libraries)
  set(LINEBOX_PC_NAME ${_library})
  if(_library STREQUAL "linebox-sim")
    set(LINEBOX_PC_DESCRIPTION "linebox with simulated telephone-line boxes, for tests")
  else()
    set(LINEBOX_PC_DESCRIPTION "Host library for the USB telephone-line box")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linebox.pc.in
                 ${PROJECT_BINARY_DIR}/packaging/${_library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${_library}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The CMake package.
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/linebox)
install(EXPORT lineboxTargets NAMESPACE linebox:: DESTINATION ${_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/lineboxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/lineboxConfig.cmake
                              INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/lineboxConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/lineboxConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/lineboxConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT dev)

# The programs, under linebox- names.
if(TARGET linebox-monitor)
  install(TARGETS linebox-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET decode_capture)
  install(PROGRAMS $<TARGET_FILE:decode_capture> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME linebox-decode COMPONENT tools)
  # Captures to replay: linebox-decode /usr/share/linebox/captures/incoming_call.hex
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/captures/ DESTINATION ${CMAKE_INSTALL_DATADIR}/linebox/captures
          COMPONENT tools)
endif()

# The licence, as each Debian package carries it (machine-readable copyright, made from
# LICENSE), also in the .tar.gz.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _licence)
string(REGEX REPLACE "\n$" "" _licence "${_licence}")
string(REGEX REPLACE "\n\n" "\n.\n" _licence "${_licence}")
string(REGEX REPLACE "\n" "\n " _licence "${_licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ignored "${_licence}")
set(LINEBOX_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
               ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
foreach(_component_package runtime:liblinebox1 dev:liblinebox-dev tools:linebox-tools)
  string(REPLACE ":" ";" _pair ${_component_package})
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endforeach()

# The udev rule that lets the logged-in user open the supported boxes.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-linebox.rules
        DESTINATION ${LINEBOX_UDEV_RULES_DIR} COMPONENT runtime)
