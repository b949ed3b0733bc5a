# The hidraw HID backend and its hot-plug monitor: the real-device half of liblinebox.so.
add_library(lb_hid_hidraw OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/hid_hidraw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_demux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_sysfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hidraw_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotplug_netlink.cpp)

option(LINEBOX_VM_GUEST "Build the static guest programs of the VM test" OFF)
if(LINEBOX_VM_GUEST)
  include(${PROJECT_SOURCE_DIR}/tools/vm/vm_guest.cmake)
endif()

# ./dev bench runs every benchmarks/*_bench program: this one boots the VM of tools/test-vm.sh
# to time input reports through hidraw, the library against hidapi.
if(LINEBOX_BENCH AND NOT CMAKE_CROSSCOMPILING)
  file(WRITE ${PROJECT_BINARY_DIR}/benchmarks/hidraw_vm_bench
       "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/tools/test-vm.sh' --bench\n")
  file(CHMOD ${PROJECT_BINARY_DIR}/benchmarks/hidraw_vm_bench
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
endif()
