// SPDX-License-Identifier: MIT
// Time, the debugger output, standard output, posting and the local clock on Windows, and the
// table of replaceable calls bound to them.
#include <cstring>

#include "platform/win32/win32_internal.h"

std::atomic<int> g_win32LoaderState{kWin32Loaded};

namespace {

uint32_t Win32TickCount() {
    return GetTickCount();
}

void Win32DebugOutput(const char* text) {
    if (text != nullptr) {
        OutputDebugStringA(text);
    }
}

// Written straight to the standard output handle: the host may use another C runtime, whose
// stdout buffer this library cannot share.
void Win32StandardOutput(const char* text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (text == nullptr || out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(out, text, chunk, &written, nullptr) || written == 0) {
            return;
        }
        text += written;
        left -= written;
    }
}

int Win32PostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return PostMessageA(Win32Window(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam))
               ? 1
               : 0;
}

int Win32IsWindow(PlatWindow window) {
    return IsWindow(Win32Window(window)) ? 1 : 0;
}

void Win32LocalTime(PlatLocalTime* out) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    out->month = now.wMonth;
    out->day = now.wDay;
    out->hour = now.wHour;
    out->minute = now.wMinute;
}

}  // namespace

PlatformCalls g_platformCalls = {
    Win32TickCount,   Win32DebugOutput, Win32StandardOutput,
    Win32PostMessage, Win32IsWindow,    Win32LocalTime,
    nullptr,  // nobody can tell whether a debugger listens: always format
};

void PlatSleep(uint32_t milliseconds) {
    Sleep(milliseconds);
}

int64_t PlatPerformanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

int64_t PlatPerformanceFrequency() {
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
        return 1000;  // never 0: callers divide by it
    }
    return frequency.QuadPart;
}
