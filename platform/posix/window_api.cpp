// SPDX-License-Identifier: MIT
// The window calls of the platform layer and the host's window calls, over the window table.
#include "linebox_posix.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/window_table.h"

PlatWindow PlatCreateHiddenWindow(const char* className, PlatWindowProc proc) {
    // Classes exist only to name the window on Windows; a window here needs just its procedure.
    if (className == nullptr || proc == nullptr) {
        return nullptr;
    }
    return CreatePumpWindow(proc, nullptr, true);
}

void PlatDestroyHiddenWindow(PlatWindow window, const char*) {
    DestroyPumpWindow(window);
}

bool PlatIsWindowOwner(PlatWindow window) {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    WindowEntry* entry = LookUpWindow(window);
    return entry != nullptr && entry->owner == CurrentThreadQueue();
}

void PlatSetTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds) {
    SetWindowTimer(window, id, milliseconds);
}

void PlatKillTimer(PlatWindow window, uintptr_t id) {
    KillWindowTimer(window, id);
}

intptr_t PlatDefWindowProc(PlatWindow, uint32_t, uintptr_t, intptr_t) {
    return 0;
}

LbWindow LbCreateWindow(LbWindowProc proc, void* context) {
    return CreatePumpWindow(proc, context, false);
}

int LbDestroyWindow(LbWindow window) {
    return DestroyPumpWindow(window) ? 1 : 0;
}

int LbIsWindow(LbWindow window) {
    return PosixIsWindow(window);
}

void* LbWindowContext(LbWindow window) {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    WindowEntry* entry = LookUpWindow(window);
    return entry != nullptr ? entry->context : nullptr;
}

int LbPostMessage(LbWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return PosixPostMessage(window, message, wParam, lParam);
}
