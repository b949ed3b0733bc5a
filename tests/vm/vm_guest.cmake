# Static programs for the small VM of tools/test-vm.sh: they run as the only programs of an
# initramfs, so they carry their C and C++ libraries with them.
set(_vm_dir ${PROJECT_SOURCE_DIR}/tests/vm)
function(linebox_vm_program name)
  add_executable(${name} ${ARGN} ${_vm_dir}/uhid_box.cpp)
  target_link_libraries(${name} PRIVATE lb_hid_hidraw_libs Threads::Threads)
  target_link_options(${name} PRIVATE -static)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/vm)
endfunction()

linebox_vm_program(lb_vm_backend_check ${_vm_dir}/backend_check.cpp
  $<TARGET_OBJECTS:lb_hid_hidraw>
  $<TARGET_OBJECTS:lb_platform_posix>
  $<TARGET_OBJECTS:lb_platform_posix_base>)

# The whole library with the hidraw backend, linked in as a host program would load it.
set(_vm_library_objects)
foreach(part lb_trace lb_api_state lb_api lb_decode lb_transport_state lb_transport
             lb_platform_posix_base lb_platform_posix lb_hid_hidraw)
  if(TARGET ${part})
    list(APPEND _vm_library_objects $<TARGET_OBJECTS:${part}>)
  endif()
endforeach()
linebox_vm_program(lb_vm_library_check ${_vm_dir}/library_check.cpp ${_vm_library_objects})

# The latency benchmark links hidapi (only as a yardstick) and so is a dynamic program; the VM
# script copies the shared libraries it needs.
option(LINEBOX_VM_BENCH "Build the VM latency benchmark (needs libhidapi-dev)" OFF)
if(LINEBOX_VM_BENCH)
  find_library(HIDAPI_HIDRAW hidapi-hidraw REQUIRED)
  add_executable(lb_vm_bench ${_vm_dir}/bench_latency.cpp ${_vm_dir}/uhid_box.cpp
                 ${_vm_library_objects})
  target_link_libraries(lb_vm_bench PRIVATE ${HIDAPI_HIDRAW} lb_hid_hidraw_libs Threads::Threads)
  set_target_properties(lb_vm_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/vm)
endif()
