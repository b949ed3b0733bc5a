// SPDX-License-Identifier: MIT
// Fetching and dispatching messages, as GetMessage, PeekMessage and DispatchMessage do:
// posted messages first, in order; then the quit request; then a due timer, made at the
// moment it is fetched, so a timer that was not fetched for a while gives one WM_TIMER only.
#include <chrono>

#include "linebox_posix.h"
#include "platform/posix/window_table.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Fetch { kMessage, kQuit, kNothing };

struct EarliestTimer {
    WindowEntry* window = nullptr;
    WindowTimer* timer = nullptr;
};

// The running timer of the queue's windows that is due first. With g_pumpLock held.
EarliestTimer FindEarliestTimer(ThreadQueue* queue) {
    EarliestTimer earliest;
    if (queue->activeTimers == 0) {
        return earliest;
    }
    for (WindowEntry& entry : g_windows) {
        if (!entry.live || entry.owner != queue) {
            continue;
        }
        for (WindowTimer& timer : entry.timers) {
            if (timer.active && (earliest.timer == nullptr || timer.due < earliest.timer->due)) {
                earliest = {&entry, &timer};
            }
        }
    }
    return earliest;
}

// With g_pumpLock held. take: remove what is found; otherwise only look. On kNothing,
// *wakeAt is when the next timer falls due, or max() when none runs.
Fetch NextMessage(ThreadQueue* queue, bool take, LbMessage* out, Clock::time_point* wakeAt) {
    if (!queue->posted.empty()) {
        *out = queue->posted.front();
        if (take) {
            queue->posted.pop_front();
        }
        return kMessage;
    }
    if (queue->quitPending) {
        queue->quitPending = !take;
        *out = {nullptr, LB_WM_QUIT, static_cast<uintptr_t>(queue->quitCode), 0};
        return kQuit;
    }
    EarliestTimer earliest = FindEarliestTimer(queue);
    if (earliest.timer == nullptr) {
        *wakeAt = Clock::time_point::max();
        return kNothing;
    }
    // Only a running timer needs the clock, which is not always cheap to read.
    Clock::time_point now = Clock::now();
    if (earliest.timer->due <= now) {
        WindowTimer* timer = earliest.timer;
        *out = {HandleOf(earliest.window), PLAT_WM_TIMER, timer->id, 0};
        if (take) {
            // Periods missed while nobody fetched collapse into this one message.
            auto period = std::chrono::milliseconds(timer->periodMs);
            timer->due += period;
            if (timer->due <= now) {
                timer->due = now + period;
            }
        }
        return kMessage;
    }
    *wakeAt = earliest.timer->due;
    return kNothing;
}

// Sleeps on the queue until something is posted or `wakeAt` falls due; false when it fell due.
bool Sleep(ThreadQueue* queue, std::unique_lock<std::mutex>& hold, Clock::time_point wakeAt) {
    if (wakeAt == Clock::time_point::max()) {
        queue->wake.Wait(hold);
        return true;
    }
    return queue->wake.WaitUntil(hold, wakeAt);
}

}  // namespace

int LbGetMessage(LbMessage* out) {
    if (out == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> hold(g_pumpLock);
    ThreadQueue* queue = CurrentThreadQueue();
    for (;;) {
        Clock::time_point wakeAt;
        Fetch fetched = NextMessage(queue, true, out, &wakeAt);
        if (fetched != kNothing) {
            return fetched == kMessage ? 1 : 0;
        }
        Sleep(queue, hold, wakeAt);
    }
}

int LbPeekMessage(LbMessage* out) {
    if (out == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_pumpLock);
    Clock::time_point unused;
    return NextMessage(CurrentThreadQueue(), true, out, &unused) != kNothing ? 1 : 0;
}

int LbWaitMessage(uint32_t timeoutMs) {
    const bool forever = timeoutMs == LB_INFINITE;
    // The clock is read before the lock is taken, so that no poster waits behind it.
    const Clock::time_point deadline =
        forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(g_pumpLock);
    ThreadQueue* queue = CurrentThreadQueue();
    for (bool timeUp = false;;) {
        LbMessage unused;
        Clock::time_point wakeAt;
        if (NextMessage(queue, false, &unused, &wakeAt) != kNothing) {
            return 1;
        }
        if (timeUp) {
            return 0;
        }
        bool untilDeadline = deadline <= wakeAt;
        if (untilDeadline) {
            wakeAt = deadline;
        }
        // A timer falling due is fetched on the next pass; the deadline gets one last look.
        timeUp = !Sleep(queue, hold, wakeAt) && untilDeadline;
    }
}

void LbPostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    ThreadQueue* queue = CurrentThreadQueue();
    queue->quitPending = true;
    queue->quitCode = exitCode;
}

intptr_t LbDispatchMessage(const LbMessage* message) {
    if (message == nullptr) {
        return 0;
    }
    PlatWindowProc proc;
    {
        std::lock_guard<std::mutex> hold(g_pumpLock);
        WindowEntry* entry = LookUpWindow(message->window);
        // A window's procedure runs only on the thread that owns it.
        if (entry == nullptr || entry->owner != CurrentThreadQueue()) {
            return 0;
        }
        proc = entry->proc;
    }
    return proc != nullptr
               ? proc(message->window, message->message, message->wParam, message->lParam)
               : 0;
}
