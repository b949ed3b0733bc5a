// SPDX-License-Identifier: MIT
// Time, the trace channel, standard output and the local clock on Linux, and the table of
// replaceable calls bound to them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

uint32_t PosixTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// The trace channel is chosen once by LINEBOX_TRACE: unset or empty is silent, "stderr" (or
// "1") writes to standard error, anything else names a file that lines are appended to.
// Each line is one write() call, so lines of different threads never split.
std::atomic<int> g_traceFd{-2};

int TraceFd() {
    int fd = g_traceFd.load(std::memory_order_acquire);
    if (fd != -2) {
        return fd;
    }
    const char* where = std::getenv("LINEBOX_TRACE");
    int chosen = -1;
    if (where != nullptr && where[0] != '\0') {
        if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
            chosen = 2;
        } else {
            chosen = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
    }
    int expected = -2;
    if (!g_traceFd.compare_exchange_strong(expected, chosen) && chosen > 2) {
        close(chosen);
    }
    return g_traceFd.load(std::memory_order_acquire);
}

void WriteWhole(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) {
            continue;  // a signal is no reason to lose the line
        }
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void PosixDebugOutput(const char* text) {
    int fd = TraceFd();
    if (fd >= 0 && text != nullptr) {
        WriteWhole(fd, text);
    }
}

// Only the default channel can be known to be silent; a replaced one always takes the text.
int PosixDebugOutputActive() {
    return (g_platformCalls.debugOutput != PosixDebugOutput || TraceFd() >= 0) ? 1 : 0;
}

void PosixStandardOutput(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void PosixLocalTime(PlatLocalTime* out) {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    out->month = local.tm_mon + 1;
    out->day = local.tm_mday;
    out->hour = local.tm_hour;
    out->minute = local.tm_min;
}

}  // namespace

PlatformCalls g_platformCalls = {
    PosixTickCount, PosixDebugOutput, PosixStandardOutput,    PosixPostMessage,
    PosixIsWindow,  PosixLocalTime,   PosixDebugOutputActive,
};

void PlatSleep(uint32_t milliseconds) {
    timespec ts;
    ts.tv_sec = milliseconds / 1000u;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int64_t PlatPerformanceCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t PosixMonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int64_t PlatPerformanceFrequency() {
    return 1000000000LL;
}
