# SPDX-License-Identifier: MIT
# The Windows test programs, run under Wine by tools/test-wine.sh. Included from the top
# CMakeLists.txt for Windows builds; cross builds configure no other tests. The programs sit
# beside linebox.dll, which dll_test loads as a host would.
set(_here ${PROJECT_SOURCE_DIR}/tests/win32)
add_library(lb_win32_check OBJECT ${_here}/check.cpp ${_here}/child_process.cpp
            ${_here}/handle_count.cpp)
target_link_libraries(lb_win32_check PUBLIC lb_win32_definitions)

# Test programs stand outside the layers: they name their own files from the tree root.
set(_test_includes ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_include_directories(lb_win32_check PRIVATE ${_test_includes})

function(linebox_win32_test name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:lb_win32_check>)
  target_include_directories(${name} PRIVATE ${_test_includes})
  target_link_libraries(${name} PRIVATE lb_win32_definitions ${LINEBOX_WIN32_SYSTEM_LIBRARIES})
  if(MINGW)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# The backend on its own, with the trace printers that write through it, and the backend
# contract every backend runs (tests/contract).
linebox_win32_test(backend_test ${_here}/backend_test.cpp
                   ${PROJECT_SOURCE_DIR}/tests/contract/events_waits_contract.cpp
                   ${PROJECT_SOURCE_DIR}/tests/contract/threads_contract.cpp
                   ${PROJECT_SOURCE_DIR}/tests/contract/transfers_contract.cpp
                   ${PROJECT_SOURCE_DIR}/tests/contract/device_transfers_contract.cpp
                   ${_here}/pipe_contract_device.cpp
                   $<TARGET_OBJECTS:lb_platform_win32> $<TARGET_OBJECTS:lb_platform_win32_hid>)
target_link_libraries(backend_test PRIVATE lb_trace lb_platform_backend)

# linebox.dll as a host loads it; the core's public header gives the call types.
linebox_win32_test(dll_test ${_here}/dll_test.cpp)
add_dependencies(dll_test linebox)

# linebox-sim.dll as a host loads it, the simulated box standing in for the devices.
linebox_win32_test(sim_dll_test ${_here}/sim_dll_test.cpp)
add_dependencies(sim_dll_test linebox-sim)

# The host program of the Wine end-to-end run in a VM (tests/vm/wine/run-wine-vm.sh); it
# needs the virtual boxes there, so it is no *_test program.
add_executable(wine_vm_host ${PROJECT_SOURCE_DIR}/tests/vm/wine/wine_vm_host.cpp)
target_link_libraries(wine_vm_host PRIVATE lb_win32_definitions setupapi hid)
target_include_directories(wine_vm_host PRIVATE ${_test_includes})
if(MINGW)
  target_link_options(wine_vm_host PRIVATE -static -static-libgcc -static-libstdc++)
endif()
set_target_properties(wine_vm_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
add_dependencies(wine_vm_host linebox)

# Each Windows backend set links without the library above it (tests/platform/backend_alone.cpp):
# the build fails when a backend file calls up. Only linked, never run.
function(linebox_win32_backend_alone name)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/platform/backend_alone.cpp)
  foreach(_part lb_platform_win32 ${ARGN})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${_part}>)
  endforeach()
  target_link_libraries(${name} PRIVATE lb_win32_definitions lb_platform_backend
                        ${LINEBOX_WIN32_SYSTEM_LIBRARIES})
  if(MINGW)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()
linebox_win32_backend_alone(win32_backend_alone lb_platform_win32_hid lb_platform_win32_dll)
linebox_win32_backend_alone(win32_sim_backend_alone lb_hid_sim)
