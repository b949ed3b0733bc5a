// What every handle kind shares: recognising a handle, closing it, and waiting on several.
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

PosixWaitable* PosixWaitableOf(PlatHandle handle) {
    auto* waitable = static_cast<PosixWaitable*>(handle);
    if (waitable == nullptr || waitable->magic != kPosixWaitableMagic) {
        return nullptr;
    }
    return waitable;
}

bool PlatCloseHandle(PlatHandle handle) {
    PosixWaitable* waitable = PosixWaitableOf(handle);
    if (waitable != nullptr) {
        switch (waitable->kind) {
            case kPosixEvent:
                return PosixCloseEvent(waitable);
            case kPosixThread:
                return PosixCloseThread(waitable);
            case kPosixMutex:
                return PosixCloseMutex(waitable);
            default:
                break;  // transfer completions belong to their device backend
        }
    }
    PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
    return false;
}

int PlatWaitAny(const PlatHandle* handles, int count, uint32_t timeoutMs) {
    if (handles == nullptr || count <= 0 || count > kPosixMaxWaitHandles) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    PosixWaitable* waitables[kPosixMaxWaitHandles];
    pollfd entries[kPosixMaxWaitHandles];
    for (int i = 0; i < count; ++i) {
        waitables[i] = PosixWaitableOf(handles[i]);
        // A mutex handle is a claim, not something that becomes signalled.
        if (waitables[i] == nullptr || waitables[i]->kind == kPosixMutex || waitables[i]->fd < 0) {
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return PLAT_WAIT_FAILED;
        }
        entries[i] = {waitables[i]->fd, waitables[i]->pollEvents, 0};
    }
    const bool forever = timeoutMs == PLAT_INFINITE;
    const uint64_t deadline = PosixMonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (!forever) {
            uint64_t now = PosixMonotonicMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        int ready = poll(entries, static_cast<nfds_t>(count), wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return PLAT_WAIT_FAILED;
        }
        for (int i = 0; i < count && ready > 0; ++i) {
            short seen = entries[i].revents;
            if (seen == 0) {
                continue;
            }
            if ((seen & POLLNVAL) != 0) {
                PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
                return PLAT_WAIT_FAILED;
            }
            if ((seen & (waitables[i]->pollEvents | POLLHUP | POLLERR)) != 0 &&
                PosixConsumeSignal(waitables[i])) {
                return i;
            }
        }
        // Nothing taken: either the time is up, or another waiter consumed an auto-reset
        // event first and we wait again for what is left of the time.
        if (ready == 0 && wait == 0) {
            return PLAT_WAIT_TIMEOUT;
        }
    }
}
