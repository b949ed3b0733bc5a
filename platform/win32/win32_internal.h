// SPDX-License-Identifier: MIT
// Pieces the Windows backend files share: the system headers with the options every file uses,
// conversions between the opaque platform handles and the Windows ones, and the loader state.
#ifndef LINEBOX_PLATFORM_WIN32_WIN32_INTERNAL_H
#define LINEBOX_PLATFORM_WIN32_WIN32_INTERNAL_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "platform/fault_injection.h"
#include "platform/platform.h"

inline HANDLE Win32Handle(PlatHandle handle) {
    return static_cast<HANDLE>(handle);
}
inline HWND Win32Window(PlatWindow window) {
    return static_cast<HWND>(window);
}
inline PlatWindow PlatWindowOf(HWND window) {
    return static_cast<PlatWindow>(window);
}

// What the loader is doing to the library. While it detaches the library it holds the loader
// lock: a thread that is ending then waits for that lock, so nothing may wait for a thread
// handle. At process exit the other threads are already gone.
enum Win32LoaderState : int {
    kWin32Loaded = 0,
    kWin32UnloadingLibrary = 1,  // FreeLibrary
    kWin32ProcessExiting = 2,    // ExitProcess or return from main
};
extern std::atomic<int> g_win32LoaderState;

// Closing a thread handle: a thread made suspended and never resumed is let go without
// running its procedure. False when the handle is no such thread.
bool Win32AbandonUnstartedThread(HANDLE thread);

// Waits until every thread the library made has left the library's code (or the time is up,
// false). Unlike a thread handle this is seen while the loader lock is held.
bool Win32WaitForThreadsToLeave(uint32_t timeoutMs);

// Hands every hidden window still alive to the system's default procedure, for when the
// library's code is about to leave the process.
void Win32OrphanHiddenWindows();

#endif  // LINEBOX_PLATFORM_WIN32_WIN32_INTERNAL_H
