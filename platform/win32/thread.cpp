// Threads on Windows. The handle is the thread's kernel object: it is signalled when the
// thread has ended and can be waited on beside events.
#include <cstdlib>

#include "platform/win32/win32_internal.h"

namespace {

constexpr uint32_t kLoaderLockJoinMs = 50;

struct ThreadStart {
    PlatThreadProc proc;
    void* argument;
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    std::free(raw);
    return static_cast<DWORD>(start.proc(start.argument));
}

}  // namespace

PlatHandle PlatCreateThread(PlatThreadProc proc, void* argument, size_t stackSize, bool suspended,
                            uint32_t* threadId) {
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start->proc = proc;
    start->argument = argument;
    DWORD id = 0;
    // The size is the stack's initial commit; the reserve stays the executable's default.
    HANDLE thread =
        CreateThread(nullptr, stackSize, ThreadEntry, start, suspended ? CREATE_SUSPENDED : 0, &id);
    if (thread == nullptr) {
        DWORD error = GetLastError();
        std::free(start);
        SetLastError(error);
        return nullptr;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    return thread;
}

bool PlatResumeThread(PlatHandle thread) {
    return thread != nullptr && ResumeThread(Win32Handle(thread)) != static_cast<DWORD>(-1);
}

bool PlatThreadHasEnded(PlatHandle thread) {
    return thread != nullptr && WaitForSingleObject(Win32Handle(thread), 0) == WAIT_OBJECT_0;
}

bool PlatJoinThread(PlatHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) {
        return false;
    }
    // Under the loader lock an ending thread cannot finish (it waits for that lock on its
    // way out), so a long wait would never end. The short one gives it time to leave the
    // library's code.
    if (g_win32LoaderState.load(std::memory_order_acquire) != kWin32Loaded &&
        timeoutMs > kLoaderLockJoinMs) {
        timeoutMs = kLoaderLockJoinMs;
    }
    return WaitForSingleObject(Win32Handle(thread), timeoutMs) == WAIT_OBJECT_0;
}

uint32_t PlatCurrentThreadId() {
    return GetCurrentThreadId();
}
