// SPDX-License-Identifier: MIT
#include "api/stop_events.h"

#include <mutex>

namespace {

std::mutex g_stopEventLock;

}  // namespace

PlatHandle TakeStopEvent(std::atomic<PlatHandle>& field) {
    std::lock_guard<std::mutex> hold(g_stopEventLock);
    PlatHandle event = field.load();
    return event != nullptr ? PlatDuplicateEvent(event) : nullptr;
}

void CloseStopEvent(std::atomic<PlatHandle>& field) {
    PlatHandle event;
    {
        std::lock_guard<std::mutex> hold(g_stopEventLock);
        event = field.exchange(nullptr);
    }
    if (event != nullptr) {
        PlatResetEvent(event);
        PlatCloseHandle(event);
    }
}
