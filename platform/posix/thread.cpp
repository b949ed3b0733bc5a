// SPDX-License-Identifier: MIT
// Threads on Linux: pthreads behind a handle that is joined, never waited on with other handles
// (the library only joins its threads), so a thread costs no descriptor. The record is shared
// by the handle and the running thread; whichever lets go last frees it.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LINEBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LINEBOX_SANITIZED 1
#endif
#endif

namespace {

// Windows reserves a full default stack whatever a thread asks to commit, so a small request
// there is never tight; here the request is the whole stack, and glibc takes the thread's TLS
// from it too. Keep a floor that leaves room for formatted printing.
constexpr size_t kStackFloor = 64 * 1024;
#ifdef LINEBOX_SANITIZED
constexpr size_t kSanitizerStackFloor = 1024 * 1024;  // sanitizer frames are much larger
#endif

enum Gate : int { kGateClosed = 0, kGateOpen = 1, kGateAbandoned = 2 };

struct PosixThread {
    PosixWaitable waitable;  // first; fd -1, as nothing polls a thread
    pthread_t thread;
    PlatThreadProc proc;
    void* argument;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    int gate;                     // under gateLock
    std::atomic<bool> ended;      // set under gateLock, and gateChanged told
    std::atomic<int> references;  // the handle and the running thread
};

thread_local uint32_t t_lastError = 0;
thread_local uint32_t t_threadId = 0;

// The thread a use of a handle names, or null.
PosixThread* ThreadOf(const PosixHandleUse& use) {
    PosixWaitable* waitable = use.get();
    if (waitable == nullptr || waitable->kind != kPosixThread) {
        return nullptr;
    }
    return reinterpret_cast<PosixThread*>(waitable);
}

void DeleteThread(PosixThread* record) {
    record->waitable.magic = 0;
    delete record;
}

void Release(PosixThread* record) {
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DeleteThread(record);
    }
}

void* ThreadMain(void* raw) {
    auto* record = static_cast<PosixThread*>(raw);
    bool run;
    {
        std::unique_lock<std::mutex> hold(record->gateLock);
        record->gateChanged.wait(hold, [record] { return record->gate != kGateClosed; });
        run = record->gate == kGateOpen;
    }
    if (run) {
        record->proc(record->argument);
    }
    {
        std::lock_guard<std::mutex> hold(record->gateLock);
        record->ended.store(true, std::memory_order_release);
        record->gateChanged.notify_all();
    }
    Release(record);
    return nullptr;
}

size_t StackSizeFor(size_t requested) {
    size_t size = requested;
    if (size < kStackFloor) {
        size = kStackFloor;
    }
#ifdef LINEBOX_SANITIZED
    if (size < kSanitizerStackFloor) {
        size = kSanitizerStackFloor;
    }
#endif
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0 && size < static_cast<size_t>(minimum)) {
        size = static_cast<size_t>(minimum);
    }
    long page = sysconf(_SC_PAGESIZE);
    size_t pageSize = page > 0 ? static_cast<size_t>(page) : 4096u;
    return (size + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

PlatHandle PlatCreateThread(PlatThreadProc proc, void* argument, size_t stackSize, bool suspended) {
    if (proc == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* record = new PosixThread{};
    record->waitable = {kPosixWaitableMagic, kPosixThread, -1, 0};
    record->proc = proc;
    record->argument = argument;
    record->gate = kGateClosed;
    record->references.store(2);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) {
        pthread_attr_setstacksize(&attributes, StackSizeFor(stackSize));
    }
    // The thread starts behind its gate; if no handle can be had for it, it is let go
    // without running its procedure.
    int failed = PlatFaultHit(PLAT_FAULT_THREAD)
                     ? EAGAIN
                     : pthread_create(&record->thread, &attributes, ThreadMain, record);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        DeleteThread(record);
        PlatSetLastError(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    PlatHandle handle = PosixNewHandle(&record->waitable);
    if (handle == nullptr) {
        uint32_t error = PlatGetLastError();
        PosixCloseThread(&record->waitable);  // closed gate: it ends without running
        PlatSetLastError(error);
        return nullptr;
    }
    if (!suspended) {
        std::lock_guard<std::mutex> hold(record->gateLock);
        record->gate = kGateOpen;
        record->gateChanged.notify_all();
    }
    return handle;
}

bool PlatResumeThread(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixThread* record = ThreadOf(use);
    if (record == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> hold(record->gateLock);
    if (record->gate == kGateClosed) {
        record->gate = kGateOpen;
        record->gateChanged.notify_all();
    }
    return true;
}

bool PlatThreadHasEnded(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixThread* record = ThreadOf(use);
    if (record == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    return record->ended.load(std::memory_order_acquire);
}

bool PlatJoinThread(PlatHandle handle, uint32_t timeoutMs) {
    PosixHandleUse use(handle);
    PosixThread* record = ThreadOf(use);
    if (record == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::unique_lock<std::mutex> hold(record->gateLock);
    auto ended = [record] { return record->ended.load(std::memory_order_acquire); };
    if (timeoutMs == PLAT_INFINITE) {
        record->gateChanged.wait(hold, ended);
        return true;
    }
    return record->gateChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), ended);
}

// Called by the handle table once the handle is closed and out of use.
bool PosixCloseThread(PosixWaitable* waitable) {
    auto* record = reinterpret_cast<PosixThread*>(waitable);
    bool neverStarted = false;
    {
        std::lock_guard<std::mutex> hold(record->gateLock);
        if (record->gate == kGateClosed) {
            // Nobody can resume it any more: let it end without running its procedure.
            record->gate = kGateAbandoned;
            record->gateChanged.notify_all();
            neverStarted = true;
        }
    }
    if (neverStarted || record->ended.load(std::memory_order_acquire)) {
        pthread_join(record->thread, nullptr);
        DeleteThread(record);
        return true;
    }
    // Closing the handle of a running thread leaves the thread running, as on Windows.
    pthread_detach(record->thread);
    Release(record);
    return true;
}

uint32_t PlatCurrentThreadId() {
    if (t_threadId == 0) {
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

uint32_t PlatGetLastError() {
    return t_lastError;
}

void PlatSetLastError(uint32_t code) {
    t_lastError = code;
}
