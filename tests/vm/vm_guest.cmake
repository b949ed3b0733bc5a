# SPDX-License-Identifier: MIT
# Static programs for the small VM of tools/test-vm.sh: they run as the only programs of an
# initramfs, so they carry their C and C++ libraries with them. Included from the top
# CMakeLists.txt with LINEBOX_VM_GUEST.
set(_vm_dir ${PROJECT_SOURCE_DIR}/tests/vm)
function(linebox_vm_program name)
  add_executable(${name} ${ARGN} ${_vm_dir}/uhid_box.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  target_link_options(${name} PRIVATE -static)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/vm)
endfunction()

linebox_vm_program(lb_vm_backend_check ${_vm_dir}/backend_check.cpp)
target_link_libraries(lb_vm_backend_check PRIVATE linebox_posix_hidraw)

# The whole library with the hidraw backend, linked in as a host program would load it.
linebox_vm_program(lb_vm_library_check ${_vm_dir}/library_check.cpp)
target_link_libraries(lb_vm_library_check PRIVATE lb_api linebox_posix_hidraw)

# The latency benchmark links hidapi (only as a yardstick) and so is a dynamic program; the VM
# script copies the shared libraries it needs.
option(LINEBOX_VM_BENCH "Build the VM latency benchmark (needs libhidapi-dev)" OFF)
if(LINEBOX_VM_BENCH)
  find_library(HIDAPI_HIDRAW hidapi-hidraw REQUIRED)
  add_executable(lb_vm_bench ${_vm_dir}/bench_latency.cpp ${_vm_dir}/uhid_box.cpp)
  target_include_directories(lb_vm_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(lb_vm_bench PRIVATE lb_api linebox_posix_hidraw ${HIDAPI_HIDRAW}
                        Threads::Threads)
  set_target_properties(lb_vm_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/vm)
endif()
