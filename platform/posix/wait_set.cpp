// SPDX-License-Identifier: MIT
// Wait sets on Linux: an epoll set holding every descriptor of the handles, made once. A
// poll() over the same handles registers and removes each descriptor at every wait, which is
// what a reader thread would otherwise pay for each report. A transfer's second descriptor
// (its device node while a read is outstanding) is checked at each wait and brought into the
// set when it changed. A transfer that waits in its own call (posix_internal.h) is asked
// first.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

struct PlatWaitSetRecord {
    int epoll;
    int count;
    // Each handle is in use while the set exists, so that its object and descriptors stay.
    std::optional<PosixHandleUse> uses[kPosixMaxWaitHandles];
    PosixWaitable* waitables[kPosixMaxWaitHandles];
    int secondFds[kPosixMaxWaitHandles];  // the second descriptor in the set, -1 none
};

namespace {

// Event data: the handle index, and whether it is the second descriptor.
uint64_t Tag(int index, bool second) {
    return static_cast<uint64_t>(index) << 1 | (second ? 1u : 0u);
}

bool Add(int epoll, int fd, uint32_t events, uint64_t tag) {
    epoll_event entry{};
    entry.events = events;
    entry.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &entry) == 0;
}

uint32_t EpollEvents(short pollEvents) {
    uint32_t events = 0;
    if ((pollEvents & POLLIN) != 0) {
        events |= EPOLLIN;
    }
    if ((pollEvents & POLLOUT) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

// Brings each handle's second descriptor into the set as it is now. False on failure.
bool FollowSecondDescriptors(PlatWaitSet set) {
    for (int i = 0; i < set->count; ++i) {
        int now = set->waitables[i]->secondFd;
        if (now == set->secondFds[i]) {
            continue;
        }
        if (set->secondFds[i] >= 0) {
            // A descriptor closed meanwhile has left the set by itself.
            epoll_ctl(set->epoll, EPOLL_CTL_DEL, set->secondFds[i], nullptr);
            set->secondFds[i] = -1;
        }
        if (now >= 0) {
            if (!Add(set->epoll, now, EPOLLIN, Tag(i, true))) {
                return false;
            }
            set->secondFds[i] = now;
        }
    }
    return true;
}

}  // namespace

PlatWaitSet PlatCreateWaitSet(const PlatHandle* handles, int count) {
    if (handles == nullptr || count <= 0 || count > kPosixMaxWaitHandles) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* set = new (std::nothrow) PlatWaitSetRecord{};
    if (set == nullptr) {
        PlatSetLastError(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    set->epoll = PlatFaultHit(PLAT_FAULT_WAIT_SET) ? -1 : epoll_create1(EPOLL_CLOEXEC);
    set->count = count;
    bool made = set->epoll >= 0;
    for (int i = 0; i < count && made; ++i) {
        set->uses[i].emplace(handles[i]);
        PosixWaitable* waitable = set->uses[i]->get();
        set->waitables[i] = waitable;
        set->secondFds[i] = -1;
        made = waitable != nullptr && waitable->kind != kPosixMutex && waitable->fd >= 0 &&
               Add(set->epoll, waitable->fd, EpollEvents(waitable->pollEvents), Tag(i, false));
    }
    if (!made) {
        PlatDestroyWaitSet(set);
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return set;
}

int PlatWaitSetWait(PlatWaitSet set, uint32_t timeoutMs) {
    if (set == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    // A transfer that can wait in its own call (the hidraw read) does, for a reader's wait
    // without a time-out on its completion and stop events. Its node then stays out of the
    // set: every report would also run the set's wake-up in the kernel, under the lock the
    // woken read takes on its way out.
    if (timeoutMs == PLAT_INFINITE && set->waitables[0]->waitInPlace != nullptr) {
        int answer =
            set->waitables[0]->waitInPlace(set->waitables[0], set->waitables + 1, set->count - 1);
        if (answer >= 0) {
            return answer;
        }
    }
    if (!FollowSecondDescriptors(set)) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    const PosixWaitTime time(timeoutMs);
    for (;;) {
        int wait = time.LeftMs();
        epoll_event ready[kPosixMaxWaitHandles * 2];
        int got = epoll_wait(set->epoll, ready, set->count * 2, wait);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return PLAT_WAIT_FAILED;
        }
        // As PlatWaitAny: the lowest index of those signalled.
        bool signalled[kPosixMaxWaitHandles] = {};
        for (int e = 0; e < got; ++e) {
            signalled[ready[e].data.u64 >> 1] = true;
        }
        for (int i = 0; i < set->count; ++i) {
            if (signalled[i]) {
                return i;
            }
        }
        if (got == 0 && wait == 0) {
            return PLAT_WAIT_TIMEOUT;
        }
    }
}

bool PlatWaitSetAnySet(PlatWaitSet set, int first) {
    if (set == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    // The set holds a use of each handle, so its objects stay while it is asked.
    for (int i = first < 0 ? 0 : first; i < set->count; ++i) {
        bool manual = false;
        if (PosixManualEventIsSet(set->waitables[i], &manual)) {
            return true;
        }
    }
    return false;
}

void PlatDestroyWaitSet(PlatWaitSet set) {
    if (set == nullptr) {
        return;
    }
    if (set->epoll >= 0) {
        close(set->epoll);
    }
    delete set;
}
