# SPDX-License-Identifier: MIT
# Read by cpack for each generator: tells the install rules which one stages the tree.
set(ENV{LINEBOX_PACKAGING} "${CPACK_GENERATOR}")
