# Packages of the Linux install tree (cpack in the build folder, as ./dev dist runs it): a .deb
# for /usr and a .tar.gz of the same tree.
set(CPACK_PACKAGE_NAME linebox)
set(CPACK_PACKAGE_VENDOR linebox)
set(CPACK_PACKAGE_CONTACT "linebox developers <linebox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for the USB telephone-line box")
set(CPACK_PACKAGE_DESCRIPTION
    "linebox drives the USB telephone-line box, a HID device between a phone line, a handset\n"
    "and a PC: host programs receive hook states, ringing, caller ID, keys and DTMF digits as\n"
    "messages and drive the box with commands. The package holds the shared libraries\n"
    "(liblinebox.so and liblinebox-sim.so with simulated boxes), their headers, pkg-config\n"
    "files and CMake package, linebox-monitor, linebox-decode and a udev rule that lets the\n"
    "logged-in user open the supported boxes.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME linebox-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The C and C++ runtime packages the libraries and programs need, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "udev")
include(CPack)
