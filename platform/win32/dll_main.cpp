// The library's entry point on Windows: the loader's load and unload notices.
#include "platform/win32/win32_internal.h"

#if LINEBOX_HAVE_LOAD_NOTIFICATION
void LibraryLoadNotification(bool loading);
#else
inline void LibraryLoadNotification(bool) {}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Thread start and end notices do nothing; not asking for them spares every
            // thread of the host a call into the library.
            DisableThreadLibraryCalls(instance);
            LibraryLoadNotification(true);
            break;
        case DLL_PROCESS_DETACH:
            // reserved is non-null when the process is ending, null after FreeLibrary. Both
            // run under the loader lock.
            g_win32LoaderState.store(reserved != nullptr ? kWin32ProcessExiting
                                                         : kWin32UnloadingLibrary,
                                     std::memory_order_release);
            LibraryLoadNotification(false);
            break;
        default:
            break;
    }
    return TRUE;
}
