# The hidraw HID backend and its hot-plug monitor: the real-device half of liblinebox.so.
add_library(lb_hid_hidraw OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/hid_hidraw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_sysfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotplug_netlink.cpp)
