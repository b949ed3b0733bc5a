// SPDX-License-Identifier: MIT
// What the Windows test programs do as hosts do: find the library's calls by name, make a host
// window with the program's own procedure, and pump the thread's messages.
#ifndef LINEBOX_TESTS_WIN32_HOST_HARNESS_H
#define LINEBOX_TESTS_WIN32_HOST_HARNESS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

// Looks the call up by name into a typed pointer; false (and a null pointer) when the module
// lacks it.
template <typename Function>
bool ResolveExport(HMODULE module, const char* name, Function* function) {
    // Through the generic function pointer type, which every function pointer converts to.
    *function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return *function != nullptr;
}

// A small top-level window of its own class, handled by the procedure. The class is
// registered on the first call; later calls make further windows of it.
inline HWND MakeHostWindow(const char* className, WNDPROC procedure) {
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = className;
    RegisterClassExA(&windowClass);
    return CreateWindowExA(0, className, "host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Milliseconds on the performance counter. Lower bounds on a call's duration are judged with
// it: the tick count of a busy machine (Wine's too) can lag behind by more than a tick, so a
// full pause may measure short on it.
inline double CounterMs() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Waits up to 10 ms for a message, then dispatches all the thread's queue holds.
inline void PumpOnce() {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Pumps the thread's messages for the given time.
inline void Pump(uint32_t milliseconds) {
    uint32_t start = GetTickCount();
    while (GetTickCount() - start < milliseconds) {
        PumpOnce();
    }
}

// Pumps until done() says so; false when limitMs passed first.
template <typename Done>
bool PumpUntil(Done done, uint32_t limitMs) {
    uint32_t start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > limitMs) {
            return false;
        }
        PumpOnce();
    }
    return true;
}

#endif  // LINEBOX_TESTS_WIN32_HOST_HARNESS_H
