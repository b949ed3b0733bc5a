// SPDX-License-Identifier: MIT
// What every handle kind shares: closing a handle, and waiting on several.
#include <cerrno>
#include <optional>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

bool PlatCloseHandle(PlatHandle handle) {
    // Transfer completions are not in the table: they belong to their device backend.
    if (PosixCloseTableHandle(handle)) {
        return true;
    }
    PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
    return false;
}

int PlatWaitAny(const PlatHandle* handles, int count, uint32_t timeoutMs) {
    if (handles == nullptr || count <= 0 || count > kPosixMaxWaitHandles) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    // Each handle is in use for the whole wait, so that a close on another thread leaves its
    // object (and descriptor) in place until the wait is over.
    std::optional<PosixHandleUse> uses[kPosixMaxWaitHandles];
    PosixWaitable* waitables[kPosixMaxWaitHandles];
    pollfd entries[2 * kPosixMaxWaitHandles];
    int owners[2 * kPosixMaxWaitHandles];  // the handle index of each entry, in handle order
    int entryCount = 0;
    for (int i = 0; i < count; ++i) {
        uses[i].emplace(handles[i]);
        waitables[i] = uses[i]->get();
        // A mutex handle is a claim, not something that becomes signalled.
        if (waitables[i] == nullptr || waitables[i]->kind == kPosixMutex || waitables[i]->fd < 0) {
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return PLAT_WAIT_FAILED;
        }
        owners[entryCount] = i;
        entries[entryCount++] = {waitables[i]->fd, waitables[i]->pollEvents, 0};
        if (waitables[i]->secondFd >= 0) {
            owners[entryCount] = i;
            entries[entryCount++] = {waitables[i]->secondFd, POLLIN, 0};
        }
    }
    const PosixWaitTime time(timeoutMs);
    for (;;) {
        int wait = time.LeftMs();
        int ready = poll(entries, static_cast<nfds_t>(entryCount), wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return PLAT_WAIT_FAILED;
        }
        for (int e = 0; e < entryCount && ready > 0; ++e) {
            short seen = entries[e].revents;
            if (seen == 0) {
                continue;
            }
            if ((seen & POLLNVAL) != 0) {
                PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
                return PLAT_WAIT_FAILED;
            }
            int i = owners[e];
            if ((seen & (entries[e].events | POLLHUP | POLLERR)) != 0) {
                return i;
            }
        }
        // Nothing signalled: the time is up, or the wait goes on for what is left of it.
        if (ready == 0 && wait == 0) {
            return PLAT_WAIT_TIMEOUT;
        }
    }
}
