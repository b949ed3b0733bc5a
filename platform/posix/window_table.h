// The windows of the message pump and the per-thread message queues. The table and the queues
// are guarded by g_pumpLock; window procedures are always called with it released.
#ifndef LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H
#define LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "linebox_posix.h"
#include "platform/platform.h"

constexpr int kWindowCount = 256;
constexpr int kTimersPerWindow = 16;
constexpr size_t kQueueLimit = 10000;  // as a Windows message queue: posting fails beyond
constexpr uint32_t kTimerMinimumMs = 10;

struct ThreadQueue {
    std::deque<LbMessage> posted;
    std::condition_variable wake;
    bool quitPending = false;
    int quitCode = 0;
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

// The calling thread's queue, made on first use and dropped (with the thread's windows) when
// the thread ends.
ThreadQueue* CurrentThreadQueue();
// The handle of a live entry.
PlatWindow HandleOf(const WindowEntry* entry);
// The entry a handle names while its window lives, else null. Never touches memory outside
// the table, whatever the handle holds.
WindowEntry* LookUpWindow(PlatWindow window);
// Appends to the owner's queue and wakes it; false when the queue is full.
bool QueueMessage(WindowEntry* entry, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Creation and destruction as the pump's users see them, sending WM_CREATE and WM_DESTROY
// with the lock released. Destroy refuses another thread's window. Call without the lock.
PlatWindow CreatePumpWindow(PlatWindowProc proc, void* context, bool hidden);
bool DestroyPumpWindow(PlatWindow window);
// Timers of a window. Call without the lock.
bool SetWindowTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds);
bool KillWindowTimer(PlatWindow window, uintptr_t id);

#endif  // LINEBOX_PLATFORM_POSIX_WINDOW_TABLE_H
