# SPDX-License-Identifier: MIT
# Runs decode_capture on a capture and compares what it prints with the expected listing.
# -DTOOL=... -DCAPTURE=... -DEXPECTED=...
execute_process(COMMAND ${TOOL} ${CAPTURE} OUTPUT_VARIABLE actual RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "decode_capture failed (${status})")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "decode_capture printed:\n${actual}\nexpected:\n${expected}")
endif()
