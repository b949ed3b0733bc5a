// SPDX-License-Identifier: MIT
// The windows of the message pump and the per-thread message queues. The table and the queues
// are guarded by g_pumpLock; window procedures are always called with it released.
#ifndef LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H
#define LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "linebox_posix.h"
#include "platform/platform.h"

constexpr int kWindowCount = 256;
constexpr int kTimersPerWindow = 16;
constexpr size_t kQueueLimit = 10000;  // as a Windows message queue: posting fails beyond
constexpr uint32_t kTimerMinimumMs = 10;

// The wake-up of a thread queue: a condition variable on the monotonic clock whose timed wait
// reads no clock of its own, so that a pump holds g_pumpLock as briefly as possible (a reader
// thread posting an event waits for it otherwise). Only a pump that sleeps is woken, once:
// a post to a pump that is awake, or already woken, costs no system call, and the woken pump
// does not find the lock taken by a second post's wake-up.
class QueueWake {
public:
    QueueWake();
    ~QueueWake();
    QueueWake(const QueueWake&) = delete;
    QueueWake& operator=(const QueueWake&) = delete;
    // With g_pumpLock held: whether the owner sleeps and has not been woken yet; it then
    // counts as woken. The caller calls Wake (best after releasing the lock) when true.
    bool TakeSleeper();
    void Wake();
    // With g_pumpLock held, by the queue's owner.
    void Wait(std::unique_lock<std::mutex>& hold);
    // False when `due` passed without a wake-up (spurious returns give true).
    bool WaitUntil(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point due);

private:
    pthread_cond_t cond_;
    bool sleeping_ = false;  // under g_pumpLock
};

// Queues are never freed: the queue of an ended thread is kept for the next thread, so that a
// poster may wake a queue after letting go of the lock (the woken thread then does not have
// to wait for the lock again); at worst that wakes the queue's next owner for nothing.
struct ThreadQueue {
    std::deque<LbMessage> posted;
    QueueWake wake;
    bool quitPending = false;
    int quitCode = 0;
    // Running timers of the queue's windows: with none, a fetch neither scans the window
    // table nor reads the clock, and so holds g_pumpLock only for a moment.
    int activeTimers = 0;
    ThreadQueue* nextSpare = nullptr;  // while kept for reuse
};

struct WindowTimer {
    bool active;
    uintptr_t id;
    uint32_t periodMs;
    std::chrono::steady_clock::time_point due;
};

struct WindowEntry {
    bool live;
    bool destroying;  // WM_DESTROY is being delivered
    bool hidden;      // a library window: it hears the device-change broadcast
    uint32_t generation;
    ThreadQueue* owner;
    PlatWindowProc proc;
    void* context;
    WindowTimer timers[kTimersPerWindow];
};

extern std::mutex g_pumpLock;
extern WindowEntry g_windows[kWindowCount];

// All below: call with g_pumpLock held.

// The calling thread's queue, taken on first use and given back (its windows ended) when the
// thread ends.
ThreadQueue* CurrentThreadQueue();
// The handle of a live entry.
PlatWindow HandleOf(const WindowEntry* entry);
// The entry a handle names while its window lives, else null. Never touches memory outside
// the table, whatever the handle holds.
WindowEntry* LookUpWindow(PlatWindow window);
// Appends to the owner's queue; false when the queue is full. The caller wakes the owner's
// queue (`wake`), best after releasing the lock.
bool QueueMessage(WindowEntry* entry, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Creation and destruction as the pump's users see them, sending WM_CREATE and WM_DESTROY
// with the lock released. Destroy refuses another thread's window. Call without the lock.
PlatWindow CreatePumpWindow(PlatWindowProc proc, void* context, bool hidden);
bool DestroyPumpWindow(PlatWindow window);
// Timers of a window. Call without the lock.
bool SetWindowTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds);
bool KillWindowTimer(PlatWindow window, uintptr_t id);

#endif  // LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H
