// SPDX-License-Identifier: MIT
// The guest programs' way of saying what they checked: one "PASS: ..." or "FAIL: ..." line
// per check, and a closing "<name>: N passed, M failed".
#ifndef LINEBOX_TOOLS_VM_VM_CHECK_H
#define LINEBOX_TOOLS_VM_VM_CHECK_H

#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace vmcheck {

inline int g_passed = 0;
inline int g_failed = 0;

__attribute__((format(printf, 2, 3))) inline bool Check(bool ok, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::printf("%s: ", ok ? "PASS" : "FAIL");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    (ok ? g_passed : g_failed)++;
    return ok;
}

__attribute__((format(printf, 1, 2))) inline void Info(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::printf("INFO: ");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
}

inline int Summary(const char* name) {
    std::printf("%s: %d passed, %d failed\n", name, g_passed, g_failed);
    std::fflush(stdout);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}

inline double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

}  // namespace vmcheck

#endif  // LINEBOX_TOOLS_VM_VM_CHECK_H
