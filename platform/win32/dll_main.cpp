// The library's entry point on Windows: the loader's load and unload notices.
//
// Both unload notices run under the loader lock:
// - FreeLibrary (reserved null): the library stops with EndQKUsb, as a host expects. Its
//   threads can still run, but one that is ending cannot get past the lock, so the backend
//   waits for thread handles only briefly meanwhile (PlatJoinThread). Hidden windows that
//   their thread has not destroyed lose the library's procedure before its code goes away.
// - Process exit (reserved non-null): the system has already ended every other thread,
//   perhaps in the middle of a lock or a transfer. Stopping the library would wait for what
//   can no longer happen, and the system frees every handle, the claim and the memory
//   anyway, so only the unload line is written.
#include "api/load_notification.h"
#include "platform/win32/win32_internal.h"

namespace {

void NoticeLoad() {
    LibraryLoadNotification(true);
}

void NoticeUnload() {
    LibraryLoadNotification(false);
    Win32OrphanHiddenWindows();
}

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
