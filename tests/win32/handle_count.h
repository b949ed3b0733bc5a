// SPDX-License-Identifier: MIT
// The number of kernel handles this process holds, for leak checks. GetProcessHandleCount
// answers 0 under Wine, so the system's handle table is counted instead.
#ifndef LINEBOX_TESTS_WIN32_HANDLE_COUNT_H
#define LINEBOX_TESTS_WIN32_HANDLE_COUNT_H

// -1 when the table cannot be read.
long ProcessHandleCount();

#endif  // LINEBOX_TESTS_WIN32_HANDLE_COUNT_H
