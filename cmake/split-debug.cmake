# SPDX-License-Identifier: MIT
# Moves the debug information of an installed library into a file beside it and strips the
# library, which keeps a debug link to that file. Included by the install rules with
# LINEBOX_SPLIT_FILE, LINEBOX_OBJCOPY and LINEBOX_SPLIT_KEEP_DIR (a folder for
# an unstripped copy and the debug file, or empty to keep the debug file beside the library).
get_filename_component(LINEBOX_SPLIT_FILE "${LINEBOX_SPLIT_FILE}" ABSOLUTE)
if(LINEBOX_SPLIT_KEEP_DIR)
  get_filename_component(LINEBOX_SPLIT_KEEP_DIR "${LINEBOX_SPLIT_KEEP_DIR}" ABSOLUTE)
endif()
get_filename_component(_dir "${LINEBOX_SPLIT_FILE}" DIRECTORY)
get_filename_component(_name "${LINEBOX_SPLIT_FILE}" NAME)
set(_debug_dir "${_dir}")
if(LINEBOX_SPLIT_KEEP_DIR)
  set(_debug_dir "${LINEBOX_SPLIT_KEEP_DIR}")
  file(MAKE_DIRECTORY "${_debug_dir}")
  file(COPY "${LINEBOX_SPLIT_FILE}" DESTINATION "${_debug_dir}")
endif()
set(_debug "${_debug_dir}/${_name}.debug")
message(STATUS "Splitting debug information: ${_debug}")
foreach(_step "--only-keep-debug;${LINEBOX_SPLIT_FILE};${_debug}"
              "--strip-unneeded;${LINEBOX_SPLIT_FILE}")
  execute_process(COMMAND "${LINEBOX_OBJCOPY}" ${_step} RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "objcopy ${_step} failed: ${_result}")
  endif()
endforeach()
# The debug link names the file only; objcopy reads it from the working folder for its checksum.
execute_process(COMMAND "${LINEBOX_OBJCOPY}" --add-gnu-debuglink=${_name}.debug
                        "${LINEBOX_SPLIT_FILE}"
                WORKING_DIRECTORY "${_debug_dir}" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "objcopy --add-gnu-debuglink failed for ${LINEBOX_SPLIT_FILE}")
endif()
