// The list of event watches (see posix_internal.h). Few threads block in a watched call at a
// time (one reader per box), so a plain list under one lock serves; a set of an event while
// no watch is added costs one atomic load.
#include <atomic>
#include <mutex>

#include "platform/posix/posix_internal.h"

namespace {

std::mutex g_watchLock;
PosixEventWatch* g_watches = nullptr;  // under g_watchLock
// Added watches. Sequentially consistent with the events' words and the transfers' cancel
// flags: a setter that reads 0 here is seen by the watcher's check that follows its add.
std::atomic<int> g_watchCount{0};

bool Lists(const PosixEventWatch* watch, const PosixWaitable* event) {
    for (int i = 0; i < watch->count; ++i) {
        if (watch->events[i] == event) {
            return true;
        }
    }
    return false;
}

void FireLocked(PosixEventWatch* watch) {
    if (watch->added && !watch->fired) {
        watch->fired = true;
        watch->fire(watch);
    }
}

}  // namespace

void PosixAddEventWatch(PosixEventWatch* watch) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    watch->added = true;
    watch->fired = false;
    watch->next = g_watches;
    g_watches = watch;
    g_watchCount.fetch_add(1);
}

bool PosixRemoveEventWatch(PosixEventWatch* watch) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    for (PosixEventWatch** link = &g_watches; *link != nullptr; link = &(*link)->next) {
        if (*link == watch) {
            *link = watch->next;
            g_watchCount.fetch_sub(1);
            break;
        }
    }
    watch->added = false;
    watch->next = nullptr;
    return watch->fired;
}

void PosixFireEventWatch(PosixEventWatch* watch) {
    std::lock_guard<std::mutex> hold(g_watchLock);
    FireLocked(watch);
}

void PosixFireWatchesOf(const PosixWaitable* event) {
    if (g_watchCount.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_watchLock);
    for (PosixEventWatch* watch = g_watches; watch != nullptr; watch = watch->next) {
        if (Lists(watch, event)) {
            FireLocked(watch);
        }
    }
}
