// SPDX-License-Identifier: MIT
// The hidden window, its class and its timers on Windows.
//
// Every class registered here has the same system window procedure, which hands each message
// to the PlatWindowProc of its window. The procedure is kept in the window's user data. It is
// bound at the window's first message (before WM_CREATE), from the value that
// PlatCreateHiddenWindow leaves for its own thread while CreateWindowExA runs.
#include "platform/device_change.h"
#include "platform/win32/win32_internal.h"

namespace {

thread_local PlatWindowProc t_procBeingCreated = nullptr;

// The hidden windows alive now, so that an unload can take its procedure away from any that
// outlive the library (their thread may be the one that never got round to destroying them).
constexpr int kMostHiddenWindows = 16;
std::atomic<HWND> g_liveWindows[kMostHiddenWindows];

void RememberWindow(HWND window) {
    for (std::atomic<HWND>& entry : g_liveWindows) {
        HWND expected = nullptr;
        if (entry.compare_exchange_strong(expected, window)) {
            return;
        }
    }
}

void ForgetWindow(HWND window) {
    for (std::atomic<HWND>& entry : g_liveWindows) {
        HWND expected = window;
        if (entry.compare_exchange_strong(expected, nullptr)) {
            return;
        }
    }
}

// The class this library registers: one registered earlier with another procedure (by a
// previous load of the library at another address, say) is replaced when no window uses it.
bool RegisterHiddenClass(const WNDCLASSEXA& windowClass) {
    if (RegisterClassExA(&windowClass) != 0) {
        return true;
    }
    if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    WNDCLASSEXA existing = {};
    existing.cbSize = sizeof(existing);
    if (GetClassInfoExA(nullptr, windowClass.lpszClassName, &existing) &&
        existing.lpfnWndProc == windowClass.lpfnWndProc) {
        return true;
    }
    return UnregisterClassA(windowClass.lpszClassName, nullptr) &&
           RegisterClassExA(&windowClass) != 0;
}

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
    return static_cast<LRESULT>(proc(PlatWindowOf(window), message, static_cast<uintptr_t>(wParam),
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
    if (!RegisterHiddenClass(windowClass)) {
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
    RememberWindow(window);
    // At 0 x 0 the window stays invisible.
    ShowWindow(window, SW_SHOWNORMAL);
    return PlatWindowOf(window);
}

void PlatDestroyHiddenWindow(PlatWindow window, const char* className) {
    if (window != nullptr) {
        ForgetWindow(Win32Window(window));
        DestroyWindow(Win32Window(window));
    }
    if (className != nullptr) {
        UnregisterClassA(className, nullptr);
    }
}

void Win32OrphanHiddenWindows() {
    for (std::atomic<HWND>& entry : g_liveWindows) {
        HWND window = entry.exchange(nullptr);
        if (window != nullptr && IsWindow(window)) {
            // The default procedure closes it when its thread next dispatches.
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
    }
}

void PlatBroadcastDeviceChange() {
    for (std::atomic<HWND>& entry : g_liveWindows) {
        HWND window = entry.load();
        if (window != nullptr) {
            PostMessageA(window, WM_DEVICECHANGE, PLAT_DBT_DEVNODES_CHANGED, 0);
        }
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

intptr_t PlatDefWindowProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return static_cast<intptr_t>(DefWindowProcA(
        Win32Window(window), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)));
}
