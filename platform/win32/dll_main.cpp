// SPDX-License-Identifier: MIT
// The library's entry point on Windows: the loader's load and unload notices.
//
// Both unload notices run under the loader lock:
// - FreeLibrary (reserved null): the library stops with EndQKUsb, as a host expects. Its
//   threads can still run, but one that is ending cannot get past the lock, so the backend
//   waits for thread handles only briefly meanwhile (PlatJoinThread), and at the very end
//   for every thread to leave the library's code. Hidden windows that
//   their thread has not destroyed lose the library's procedure before its code goes away.
// - Process exit (reserved non-null): the system has already ended every other thread,
//   perhaps in the middle of a lock or a transfer. Stopping the library would wait for what
//   can no longer happen, and the system frees every handle, the claim and the memory
//   anyway, so only the unload line is written.
#include "platform/loader_notice.h"
#include "platform/win32/win32_internal.h"

namespace {

void NoticeLoad() {
    PlatDeliverLoaderNotice(true);
}

void NoticeUnload() {
    PlatDeliverLoaderNotice(false);
    Win32OrphanHiddenWindows();
}

// A stopped thread can still be a few statements from the end of its procedure (a trace line,
// a return) when the stop has seen it finish; on a busy machine that takes longer than the
// short joins allow. The code must not go before it has left. Static objects that stop
// threads of their own do so in their destructors, after the unload notice, so this waits in
// the destructor of the library's first static object, which runs last.
constexpr uint32_t kThreadsLeaveMs = 5000;

struct LastBeforeTheCodeGoes {
    LastBeforeTheCodeGoes() = default;
    LastBeforeTheCodeGoes(const LastBeforeTheCodeGoes&) = delete;
    LastBeforeTheCodeGoes& operator=(const LastBeforeTheCodeGoes&) = delete;
    ~LastBeforeTheCodeGoes() {
        if (g_win32LoaderState.load(std::memory_order_acquire) == kWin32UnloadingLibrary) {
            Win32WaitForThreadsToLeave(kThreadsLeaveMs);
        }
    }
};

__attribute__((init_priority(101))) LastBeforeTheCodeGoes g_lastBeforeTheCodeGoes;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Thread start and end notices do nothing; not asking for them spares every
            // thread of the host a call into the library.
            DisableThreadLibraryCalls(instance);
            NoticeLoad();
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) {
                g_win32LoaderState.store(kWin32ProcessExiting, std::memory_order_release);
                PlatDebugOutput("---- Usb drvier Dll unload\n");
            } else {
                g_win32LoaderState.store(kWin32UnloadingLibrary, std::memory_order_release);
                NoticeUnload();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
