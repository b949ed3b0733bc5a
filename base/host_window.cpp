// SPDX-License-Identifier: MIT
#include "base/host_window.h"

std::atomic<PlatWindow> g_hostWindow{nullptr};

void PublishHostWindow(PlatWindow window) {
    g_hostWindow.store(window, std::memory_order_release);
}

void ClearHostWindow() {
    g_hostWindow.store(nullptr, std::memory_order_release);
}

void PostToHostWindow(int code, intptr_t value) {
    // Without a window the event goes nowhere: a post to a null window would reach the posting
    // thread's own queue instead. A handle that no longer names a window refuses the post
    // itself. The result is ignored: an event that cannot be queued is lost.
    PlatWindow window = g_hostWindow.load(std::memory_order_acquire);
    if (window != nullptr) {
        PlatPostMessage(window, LINEBOX_EVENT_MESSAGE, static_cast<uintptr_t>(code), value);
    }
}

void PostToLiveHostWindow(int code, intptr_t value) {
    PlatWindow window = g_hostWindow.load(std::memory_order_acquire);
    if (window != nullptr && PlatIsWindow(window)) {
        PlatPostMessage(window, LINEBOX_EVENT_MESSAGE, static_cast<uintptr_t>(code), value);
    }
}
