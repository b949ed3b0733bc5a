// SPDX-License-Identifier: MIT
// Compiled by compile_probe.cmake with one layer's include folders: includes LINEBOX_PROBE_HEADER.
#include LINEBOX_PROBE_HEADER
