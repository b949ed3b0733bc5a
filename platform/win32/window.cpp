// The hidden window, its class and its timers on Windows.
//
// Every class registered here has the same system window procedure, which hands each message
// to the PlatWindowProc of its window. The procedure is kept in the window's user data. It is
// bound at the window's first message (before WM_CREATE), from the value that
// PlatCreateHiddenWindow leaves for its own thread while CreateWindowExA runs.
#include "platform/win32/win32_internal.h"

namespace {

thread_local PlatWindowProc t_procBeingCreated = nullptr;

PlatWindowProc BoundProc(HWND window) {
    LONG_PTR stored = GetWindowLongPtrA(window, GWLP_USERDATA);
    if (stored == 0 && t_procBeingCreated != nullptr) {
        stored = reinterpret_cast<LONG_PTR>(t_procBeingCreated);
        t_procBeingCreated = nullptr;
        SetWindowLongPtrA(window, GWLP_USERDATA, stored);
    }
    return reinterpret_cast<PlatWindowProc>(stored);
}

LRESULT CALLBACK HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PlatWindowProc proc = BoundProc(window);
    if (proc == nullptr) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
    return static_cast<LRESULT>(proc(PlatWindowOf(window), message,
                                     static_cast<uintptr_t>(wParam),
                                     static_cast<intptr_t>(lParam)));
}

}  // namespace

PlatWindow PlatCreateHiddenWindow(const char* className, PlatWindowProc proc) {
    if (className == nullptr || proc == nullptr) {
        return nullptr;
    }
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = HiddenWindowProc;
    windowClass.lpszClassName = className;
    // A class left registered by an earlier run of this library still has this procedure.
    if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    t_procBeingCreated = proc;
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, className, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
    t_procBeingCreated = nullptr;
    if (window == nullptr) {
        UnregisterClassA(className, nullptr);
        return nullptr;
    }
    // At 0 x 0 the window stays invisible.
    ShowWindow(window, SW_SHOWNORMAL);
    return PlatWindowOf(window);
}

void PlatDestroyHiddenWindow(PlatWindow window, const char* className) {
    if (window != nullptr) {
        DestroyWindow(Win32Window(window));
    }
    if (className != nullptr) {
        UnregisterClassA(className, nullptr);
    }
}

bool PlatIsWindowOwner(PlatWindow window) {
    return window != nullptr &&
           GetWindowThreadProcessId(Win32Window(window), nullptr) == GetCurrentThreadId();
}

void PlatSetTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds) {
    SetTimer(Win32Window(window), static_cast<UINT_PTR>(id), milliseconds, nullptr);
}

void PlatKillTimer(PlatWindow window, uintptr_t id) {
    KillTimer(Win32Window(window), static_cast<UINT_PTR>(id));
}

intptr_t PlatDefWindowProc(PlatWindow window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam) {
    return static_cast<intptr_t>(DefWindowProcA(Win32Window(window), message,
                                                static_cast<WPARAM>(wParam),
                                                static_cast<LPARAM>(lParam)));
}
