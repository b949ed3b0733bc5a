// SPDX-License-Identifier: MIT
// Threads on Windows. The handle is the thread's kernel object: it is signalled when the
// thread has ended and can be waited on beside events.
//
// A thread made suspended is listed until it is resumed. Closing the handle of a listed thread
// abandons it, as the posix backend does: it is let go and ends at once without running its
// procedure, freeing its start record on the way out.
#include <new>

#include "platform/win32/win32_internal.h"

namespace {

constexpr uint32_t kLoaderLockJoinMs = 50;

// The library's threads from their creation until the last statement of their entry: an
// unload waits for this to reach zero, since their handles are not signalled while the loader
// lock is held, and a thread still in the library's code when it goes would crash the host.
std::atomic<int> g_threadsInLibraryCode{0};

struct ThreadStart {
    PlatThreadProc proc;
    void* argument;
    std::atomic<bool> abandoned{false};
    HANDLE thread = nullptr;      // while listed
    ThreadStart* next = nullptr;  // the list of threads never resumed, under g_unstartedLock
};

SRWLOCK g_unstartedLock = SRWLOCK_INIT;
ThreadStart* g_unstarted = nullptr;
std::atomic<int> g_unstartedCount{0};  // lets closing other handles skip the lock

DWORD WINAPI ThreadEntry(LPVOID raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    PlatThreadProc proc = start->proc;
    void* argument = start->argument;
    bool abandoned = start->abandoned.load(std::memory_order_acquire);
    delete start;
    DWORD result = abandoned ? 0 : static_cast<DWORD>(proc(argument));
    g_threadsInLibraryCode.fetch_sub(1, std::memory_order_release);
    return result;
}

void List(ThreadStart* start) {
    AcquireSRWLockExclusive(&g_unstartedLock);
    start->next = g_unstarted;
    g_unstarted = start;
    g_unstartedCount.fetch_add(1, std::memory_order_release);
    ReleaseSRWLockExclusive(&g_unstartedLock);
}

// Takes the thread off the list; its start record, or null when it was not listed.
ThreadStart* Unlist(HANDLE thread) {
    if (g_unstartedCount.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    AcquireSRWLockExclusive(&g_unstartedLock);
    ThreadStart* found = nullptr;
    for (ThreadStart** link = &g_unstarted; *link != nullptr; link = &(*link)->next) {
        if ((*link)->thread == thread) {
            found = *link;
            *link = found->next;
            g_unstartedCount.fetch_sub(1, std::memory_order_release);
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_unstartedLock);
    return found;
}

}  // namespace

PlatHandle PlatCreateThread(PlatThreadProc proc, void* argument, size_t stackSize, bool suspended) {
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* start = PlatFaultHit(PLAT_FAULT_THREAD) ? nullptr : new (std::nothrow) ThreadStart{};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start->proc = proc;
    start->argument = argument;
    g_threadsInLibraryCode.fetch_add(1, std::memory_order_acq_rel);
    // The size is the stack's initial commit; the reserve stays the executable's default.
    HANDLE thread = CreateThread(nullptr, stackSize, ThreadEntry, start,
                                 suspended ? CREATE_SUSPENDED : 0, nullptr);
    if (thread == nullptr) {
        DWORD error = GetLastError();
        g_threadsInLibraryCode.fetch_sub(1, std::memory_order_release);
        delete start;
        SetLastError(error);
        return nullptr;
    }
    if (suspended) {
        start->thread = thread;
        List(start);
    }
    return thread;
}

bool PlatResumeThread(PlatHandle thread) {
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ThreadStart* start = Unlist(Win32Handle(thread));
    if (ResumeThread(Win32Handle(thread)) != static_cast<DWORD>(-1)) {
        return true;
    }
    DWORD error = GetLastError();
    if (start != nullptr) {
        List(start);  // still suspended: closing it must abandon it
    }
    SetLastError(error);
    return false;
}

bool Win32AbandonUnstartedThread(HANDLE thread) {
    ThreadStart* start = Unlist(thread);
    if (start == nullptr) {
        return false;
    }
    if (g_win32LoaderState.load(std::memory_order_acquire) != kWin32Loaded) {
        // The library's code may be gone before a resumed thread reached it. This one has run
        // nothing and holds nothing, so it can be ended where it stands.
        TerminateThread(thread, 0);
        g_threadsInLibraryCode.fetch_sub(1, std::memory_order_release);
        delete start;
        return true;
    }
    start->abandoned.store(true, std::memory_order_release);
    ResumeThread(thread);
    return true;
}

bool PlatThreadHasEnded(PlatHandle thread) {
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return WaitForSingleObject(Win32Handle(thread), 0) == WAIT_OBJECT_0;
}

bool PlatJoinThread(PlatHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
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

bool Win32WaitForThreadsToLeave(uint32_t timeoutMs) {
    DWORD start = GetTickCount();
    while (g_threadsInLibraryCode.load(std::memory_order_acquire) > 0) {
        if (GetTickCount() - start >= timeoutMs) {
            return false;
        }
        Sleep(1);
    }
    return true;
}
