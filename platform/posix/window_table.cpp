// SPDX-License-Identifier: MIT
// The window table: handles with a generation, so that a stale handle is recognised without
// touching freed memory; the thread queues; window creation, destruction and timers.
#include "platform/posix/window_table.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/device_change.h"
#include "platform/posix/posix_internal.h"

std::mutex g_pumpLock;
WindowEntry g_windows[kWindowCount];

namespace {

// A handle is (generation << 16) | (table index + 1): never null, never a pointer.
constexpr unsigned kIndexBits = 16;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> kIndexBits;

int g_nextFree = 0;  // new windows take entries round the table, so handles recur late
ThreadQueue* g_spareQueues = nullptr;  // a plain pointer: still usable late in process exit
// Running timers of all queues, changed under g_pumpLock: a kill while none runs (the library
// kills its release timer after every release) takes no lock.
std::atomic<int> g_runningTimers{0};

// Ends the thread's windows and gives its queue back for reuse when the thread ends.
struct QueueHolder {
    ThreadQueue* queue = nullptr;
    ~QueueHolder() {
        if (queue == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> hold(g_pumpLock);
        for (WindowEntry& entry : g_windows) {
            if (entry.live && entry.owner == queue) {
                entry.live = false;
                entry.generation++;
                for (WindowTimer& timer : entry.timers) {
                    timer.active = false;
                }
            }
        }
        queue->posted.clear();
        queue->quitPending = false;
        queue->quitCode = 0;
        g_runningTimers.fetch_sub(queue->activeTimers);
        queue->activeTimers = 0;
        queue->nextSpare = g_spareQueues;
        g_spareQueues = queue;
        queue = nullptr;  // the library's unload code may still ask late in process exit
    }
};

thread_local QueueHolder t_queue;

void EndEntry(WindowEntry* entry) {
    PlatWindow handle = HandleOf(entry);
    std::deque<LbMessage>& posted = entry->owner->posted;
    for (auto it = posted.begin(); it != posted.end();) {
        it = it->window == handle ? posted.erase(it) : it + 1;
    }
    entry->live = false;
    entry->destroying = false;
    entry->generation++;
    for (WindowTimer& timer : entry->timers) {
        if (timer.active) {
            timer.active = false;
            entry->owner->activeTimers--;
            g_runningTimers.fetch_sub(1);
        }
    }
}

}  // namespace

QueueWake::QueueWake() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attributes);
    pthread_condattr_destroy(&attributes);
}

QueueWake::~QueueWake() {
    pthread_cond_destroy(&cond_);
}

bool QueueWake::TakeSleeper() {
    bool sleeping = sleeping_;
    sleeping_ = false;
    return sleeping;
}

void QueueWake::Wake() {
    pthread_cond_signal(&cond_);
}

void QueueWake::Wait(std::unique_lock<std::mutex>& hold) {
    sleeping_ = true;
    pthread_cond_wait(&cond_, hold.mutex()->native_handle());
    sleeping_ = false;
}

bool QueueWake::WaitUntil(std::unique_lock<std::mutex>& hold,
                          std::chrono::steady_clock::time_point due) {
    // steady_clock counts CLOCK_MONOTONIC here.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
    if (since.count() < 0) {
        since = std::chrono::nanoseconds(0);
    }
    timespec at;
    at.tv_sec = static_cast<time_t>(since.count() / 1000000000);
    at.tv_nsec = static_cast<long>(since.count() % 1000000000);
    sleeping_ = true;
    bool woken = pthread_cond_timedwait(&cond_, hold.mutex()->native_handle(), &at) != ETIMEDOUT;
    sleeping_ = false;
    return woken;
}

ThreadQueue* CurrentThreadQueue() {
    if (t_queue.queue == nullptr) {
        if (g_spareQueues != nullptr) {
            t_queue.queue = g_spareQueues;
            g_spareQueues = g_spareQueues->nextSpare;
            t_queue.queue->nextSpare = nullptr;
        } else {
            t_queue.queue = new ThreadQueue();
        }
    }
    return t_queue.queue;
}

PlatWindow HandleOf(const WindowEntry* entry) {
    uintptr_t index = static_cast<uintptr_t>(entry - g_windows);
    uintptr_t generation = entry->generation & kGenerationMask;
    return reinterpret_cast<PlatWindow>(generation << kIndexBits | (index + 1));
}

WindowEntry* LookUpWindow(PlatWindow window) {
    uintptr_t value = reinterpret_cast<uintptr_t>(window);
    uintptr_t slot = value & kIndexMask;
    if (slot == 0 || slot > static_cast<uintptr_t>(kWindowCount)) {
        return nullptr;
    }
    WindowEntry* entry = &g_windows[slot - 1];
    if (!entry->live || (entry->generation & kGenerationMask) != value >> kIndexBits) {
        return nullptr;
    }
    return entry;
}

bool QueueMessage(WindowEntry* entry, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ThreadQueue* queue = entry->owner;
    if (queue->posted.size() >= kQueueLimit) {
        return false;
    }
    queue->posted.push_back({HandleOf(entry), message, wParam, lParam});
    return true;
}

PlatWindow CreatePumpWindow(PlatWindowProc proc, void* context, bool hidden) {
    PlatWindow handle = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_pumpLock);
        for (int step = 0; step < kWindowCount && handle == nullptr; ++step) {
            int index = (g_nextFree + step) % kWindowCount;
            WindowEntry& entry = g_windows[index];
            if (entry.live) {
                continue;
            }
            uint32_t generation = entry.generation + 1;
            entry = WindowEntry{};
            entry.live = true;
            entry.hidden = hidden;
            entry.generation = generation;
            entry.owner = CurrentThreadQueue();
            entry.proc = proc;
            entry.context = context;
            g_nextFree = (index + 1) % kWindowCount;
            handle = HandleOf(&entry);
        }
    }
    if (handle == nullptr) {
        return nullptr;
    }
    if (proc != nullptr &&
        proc(handle, PLAT_WM_CREATE, 0, reinterpret_cast<intptr_t>(context)) == -1) {
        std::lock_guard<std::mutex> hold(g_pumpLock);
        if (WindowEntry* entry = LookUpWindow(handle)) {
            EndEntry(entry);
        }
        return nullptr;
    }
    return handle;
}

bool DestroyPumpWindow(PlatWindow window) {
    PlatWindowProc proc;
    {
        std::lock_guard<std::mutex> hold(g_pumpLock);
        WindowEntry* entry = LookUpWindow(window);
        if (entry == nullptr || entry->owner != CurrentThreadQueue()) {
            return false;
        }
        if (entry->destroying) {
            return true;  // asked again from its own WM_DESTROY
        }
        entry->destroying = true;
        proc = entry->proc;
    }
    if (proc != nullptr) {
        proc(window, PLAT_WM_DESTROY, 0, 0);
    }
    std::lock_guard<std::mutex> hold(g_pumpLock);
    if (WindowEntry* entry = LookUpWindow(window)) {
        EndEntry(entry);
    }
    return true;
}

bool SetWindowTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds) {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    WindowEntry* entry = LookUpWindow(window);
    if (entry == nullptr) {
        return false;
    }
    uint32_t period = milliseconds < kTimerMinimumMs ? kTimerMinimumMs : milliseconds;
    WindowTimer* slot = nullptr;
    for (WindowTimer& timer : entry->timers) {
        if (timer.active && timer.id == id) {
            slot = &timer;  // setting a running timer again starts it anew
            break;
        }
        if (!timer.active && slot == nullptr) {
            slot = &timer;
        }
    }
    if (slot == nullptr) {
        return false;
    }
    if (!slot->active) {
        entry->owner->activeTimers++;
        g_runningTimers.fetch_add(1);
    }
    *slot = {true, id, period,
             std::chrono::steady_clock::now() + std::chrono::milliseconds(period)};
    // Its pump may be sleeping towards a later deadline.
    if (entry->owner->wake.TakeSleeper()) {
        entry->owner->wake.Wake();
    }
    return true;
}

bool KillWindowTimer(PlatWindow window, uintptr_t id) {
    // A set on another thread that this misses counts as coming after the kill.
    if (g_runningTimers.load() == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(g_pumpLock);
    WindowEntry* entry = LookUpWindow(window);
    if (entry == nullptr) {
        return false;
    }
    for (WindowTimer& timer : entry->timers) {
        if (timer.active && timer.id == id) {
            timer.active = false;
            entry->owner->activeTimers--;
            g_runningTimers.fetch_sub(1);
            return true;
        }
    }
    return false;
}

int PosixPostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ThreadQueue* owner = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_pumpLock);
        WindowEntry* entry = LookUpWindow(window);
        if (entry == nullptr || !QueueMessage(entry, message, wParam, lParam)) {
            return 0;
        }
        if (entry->owner->wake.TakeSleeper()) {
            owner = entry->owner;
        }
    }
    if (owner != nullptr) {
        owner->wake.Wake();
    }
    return 1;
}

int PosixIsWindow(PlatWindow window) {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    return LookUpWindow(window) != nullptr ? 1 : 0;
}

void PlatBroadcastDeviceChange() {
    std::lock_guard<std::mutex> hold(g_pumpLock);
    for (WindowEntry& entry : g_windows) {
        if (entry.live && entry.hidden &&
            QueueMessage(&entry, PLAT_WM_DEVICECHANGE, PLAT_DBT_DEVNODES_CHANGED, 0) &&
            entry.owner->wake.TakeSleeper()) {
            entry.owner->wake.Wake();
        }
    }
}
