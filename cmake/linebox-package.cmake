# SPDX-License-Identifier: MIT
# Packages of the Linux install tree (cpack in the build folder, as ./dev dist runs it): Debian
# packages split as distributions split them, and a .tar.gz of the whole tree.
#   liblinebox1       the libraries and the udev rule
#   liblinebox-dev    headers, the .so links, pkg-config files, the CMake package
#   linebox-tools     linebox-monitor, linebox-decode and the captures
#   *-dbgsym          their debug files under /usr/lib/debug/.build-id
set(CPACK_PACKAGE_NAME linebox)
set(CPACK_PACKAGE_VENDOR "the linebox developers")
set(CPACK_PACKAGE_CONTACT "the linebox developers <linebox@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line (no package-wide summary).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME linebox-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
# The install rules hear which generator stages them (LINEBOX_PACKAGING).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/linebox-cpack-generator.cmake)

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(_about "linebox drives the USB telephone-line box, a HID device between a phone line, a\n"
           "handset and a PC: host programs receive hook states, ringing, caller ID, keys and\n"
           "DTMF digits as messages and drive the box with commands.\n")
string(REPLACE ";" "" _about "${_about}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liblinebox1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS udev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/liblinebox1/postinst)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Host library for the USB telephone-line box\n${_about}The package holds liblinebox.so.1, liblinebox-sim.so.1 (simulated boxes, for tests)\nand a udev rule that lets the logged-in user open the supported boxes.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblinebox-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Host library for the USB telephone-line box: development files\n${_about}The package holds the headers, the .so links, the pkg-config files\n(linebox, linebox-sim) and the CMake package (find_package(linebox)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME linebox-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Monitor and decoder for the USB telephone-line box\n${_about}The package holds linebox-monitor (live events, call log, live page, NCID, MQTT) and\nlinebox-decode (replays captures offline, some in /usr/share/linebox/captures).")
include(CPack)
