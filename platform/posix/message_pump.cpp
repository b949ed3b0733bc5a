// Fetching and dispatching messages, as GetMessage, PeekMessage and DispatchMessage do:
// posted messages first, in order; then the quit request; then a due timer, made at the
// moment it is fetched, so a timer that was not fetched for a while gives one WM_TIMER only.
#include <chrono>

#include "linebox_posix.h"
#include "platform/posix/window_table.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Fetch { kMessage, kQuit, kNothing };

// With g_pumpLock held. On kNothing, *nextDue is the earliest timer deadline, or max().
Fetch TakeNext(ThreadQueue* queue, LbMessage* out, Clock::time_point* nextDue) {
    if (!queue->posted.empty()) {
        *out = queue->posted.front();
        queue->posted.pop_front();
        return kMessage;
    }
    if (queue->quitPending) {
        queue->quitPending = false;
        *out = {nullptr, LB_WM_QUIT, static_cast<uintptr_t>(queue->quitCode), 0};
        return kQuit;
    }
    WindowEntry* owner = nullptr;
    WindowTimer* earliest = nullptr;
    for (WindowEntry& entry : g_windows) {
        if (!entry.live || entry.owner != queue) {
            continue;
        }
        for (WindowTimer& timer : entry.timers) {
            if (timer.active && (earliest == nullptr || timer.due < earliest->due)) {
                earliest = &timer;
                owner = &entry;
            }
        }
    }
    Clock::time_point now = Clock::now();
    if (earliest != nullptr && earliest->due <= now) {
        *out = {HandleOf(owner), PLAT_WM_TIMER, earliest->id, 0};
        // Periods missed while nobody fetched collapse into this one message.
        auto period = std::chrono::milliseconds(earliest->periodMs);
        earliest->due += period;
        if (earliest->due <= now) {
            earliest->due = now + period;
        }
        return kMessage;
    }
    *nextDue = earliest != nullptr ? earliest->due : Clock::time_point::max();
    return kNothing;
}

}  // namespace

int LbGetMessage(LbMessage* out) {
    if (out == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> hold(g_pumpLock);
    ThreadQueue* queue = CurrentThreadQueue();
    for (;;) {
        Clock::time_point nextDue;
        Fetch fetched = TakeNext(queue, out, &nextDue);
        if (fetched != kNothing) {
            return fetched == kMessage ? 1 : 0;
        }
        if (nextDue == Clock::time_point::max()) {
            queue->wake.wait(hold);
        } else {
            queue->wake.wait_until(hold, nextDue);
        }
    }
}

int LbPeekMessage(LbMessage* out) {
    if (out == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_pumpLock);
    Clock::time_point unused;
    return TakeNext(CurrentThreadQueue(), out, &unused) != kNothing ? 1 : 0;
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
