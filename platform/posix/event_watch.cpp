// SPDX-License-Identifier: MIT
// The list of event watches (see posix_internal.h). Few threads block in a watched call at a
// time (one reader per box), so a plain list under one lock serves the setters, which are
// rare; the watching thread's own arming and disarming per call touch only the watch's state.
// A set of an event while no watch is listed costs one atomic load.
#include <mutex>
#include <thread>

#include "platform/posix/posix_internal.h"

namespace {

std::mutex g_watchLock;
PosixEventWatch* g_watches = nullptr;  // under g_watchLock
std::atomic<int> g_listedWatches{0};

bool Lists(const PosixEventWatch* watch, const PosixWaitable* event) {
    for (int i = 0; i < watch->count; ++i) {
        if (watch->events[i] == event) {
            return true;
        }
    }
    return false;
}

void UnlistLocked(PosixEventWatch* watch) {
    for (PosixEventWatch** link = &g_watches; *link != nullptr; link = &(*link)->next) {
        if (*link == watch) {
            *link = watch->next;
            g_listedWatches.fetch_sub(1);
            break;
        }
    }
    watch->listed = false;
    watch->next = nullptr;
}

// Under the lock. The states are sequentially consistent with the events' words and the
// transfers' cancel flags: a watcher arms, then reads the flags; a setter writes its flag,
// then tries to fire. One of the two sees the other.
void FireLocked(PosixEventWatch* watch) {
    int armed = kPosixWatchArmed;
    if (watch->state.compare_exchange_strong(armed, kPosixWatchFiring)) {
        watch->fire(watch);
        watch->state.store(kPosixWatchFired);
    }
}

}  // namespace

void PosixListEventWatch(PosixEventWatch* watch, PosixWaitable* const* events, int count) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    if (watch->listed) {
        UnlistLocked(watch);
    }
    watch->count = count < kPosixMaxWaitHandles ? count : kPosixMaxWaitHandles;
    for (int i = 0; i < watch->count; ++i) {
        watch->events[i] = events[i];
    }
    watch->listed = true;
    watch->next = g_watches;
    g_watches = watch;
    g_listedWatches.fetch_add(1);
}

void PosixUnlistEventWatch(PosixEventWatch* watch) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    if (watch->listed) {
        UnlistLocked(watch);
    }
}

// Read by the watch's own thread, which alone changes the events (under the lock).
bool PosixEventWatchLists(const PosixEventWatch* watch, PosixWaitable* const* events, int count) {
    if (!watch->listed || watch->count != count) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (watch->events[i] != events[i]) {
            return false;
        }
    }
    return true;
}

void PosixArmEventWatch(PosixEventWatch* watch) {
    watch->state.store(kPosixWatchArmed);
}

bool PosixDisarmEventWatch(PosixEventWatch* watch) {
    for (;;) {
        int state = watch->state.load();
        if (state == kPosixWatchArmed &&
            watch->state.compare_exchange_strong(state, kPosixWatchIdle)) {
            return false;
        }
        if (state == kPosixWatchFired) {
            watch->state.store(kPosixWatchIdle);
            return true;
        }
        if (state == kPosixWatchIdle) {
            return false;
        }
        std::this_thread::yield();  // a fire under way: two short system calls
    }
}

void PosixFireEventWatch(PosixEventWatch* watch) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    FireLocked(watch);
}

void PosixFireWatchesOf(const PosixWaitable* event) {
    if (g_listedWatches.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_watchLock);
    for (PosixEventWatch* watch = g_watches; watch != nullptr; watch = watch->next) {
        if (Lists(watch, event)) {
            FireLocked(watch);
        }
    }
}
