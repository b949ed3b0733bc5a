// SPDX-License-Identifier: MIT
#include "tests/win32/check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

CheckCase* g_first = nullptr;
CheckCase** g_last = &g_first;
int g_failures = 0;
const char* volatile g_running = nullptr;
HANDLE g_caseEnded = nullptr;

// A case that hangs ends the whole program as failed, rather than stalling the test run.
constexpr DWORD kCaseLimitMs = 120000;

DWORD WINAPI Watchdog(LPVOID) {
    for (;;) {
        const char* before = g_running;
        if (WaitForSingleObject(g_caseEnded, kCaseLimitMs) == WAIT_TIMEOUT && before != nullptr &&
            before == g_running) {
            std::printf("[ FAIL ] %s did not end within %lu ms\n", before,
                        static_cast<unsigned long>(kCaseLimitMs));
            std::fflush(stdout);
            ExitProcess(3);
        }
    }
}
bool g_skipped = false;

}  // namespace

CheckRegistration::CheckRegistration(CheckCase* entry) {
    *g_last = entry;
    g_last = &entry->next;
}

void CheckFailed(const char* file, int line, const std::string& what) {
    ++g_failures;
    std::printf("  FAILED %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

void CheckSkip(const char* why) {
    g_skipped = true;
    std::printf("  skipped: %s\n", why);
}

std::string CheckText(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRId64, value);
    return text;
}

std::string CheckText(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64 " (0x%" PRIX64 ")", value, value);
    return text;
}

std::string CheckText(const std::string& value) {
    return "\"" + value + "\"";
}

std::string CheckText(const void* value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", value);
    return text;
}

int RunCheckCases(int argc, char** argv) {
    int run = 0;
    int failedCases = 0;
    int skipped = 0;
    g_caseEnded = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    for (CheckCase* entry = g_first; entry != nullptr; entry = entry->next) {
        bool wanted = argc <= 1;
        for (int i = 1; i < argc; ++i) {
            wanted = wanted || std::strcmp(argv[i], entry->name) == 0;
        }
        if (!wanted) {
            continue;
        }
        std::printf("[ RUN  ] %s\n", entry->name);
        std::fflush(stdout);
        int before = g_failures;
        g_skipped = false;
        g_running = entry->name;
        SetEvent(g_caseEnded);
        entry->run();
        g_running = nullptr;
        SetEvent(g_caseEnded);
        ++run;
        if (g_failures != before) {
            ++failedCases;
            std::printf("[ FAIL ] %s\n", entry->name);
        } else if (g_skipped) {
            ++skipped;
            std::printf("[ SKIP ] %s\n", entry->name);
        } else {
            std::printf("[  OK  ] %s\n", entry->name);
        }
        std::fflush(stdout);
    }
    std::printf("%d cases, %d failed, %d skipped\n", run, failedCases, skipped);
    return failedCases == 0 && run > 0 ? 0 : 1;
}
