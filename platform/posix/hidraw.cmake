# The hidraw HID backend and its hot-plug monitor: the real-device half of liblinebox.so.
add_library(lb_hid_hidraw OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/hid_hidraw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_demux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_sysfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotplug_netlink.cpp)

option(LINEBOX_VM_GUEST "Build the static guest programs of the VM test" OFF)
if(LINEBOX_VM_GUEST)
  include(${CMAKE_SOURCE_DIR}/tools/vm/vm_guest.cmake)
endif()
