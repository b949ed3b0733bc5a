// SPDX-License-Identifier: MIT
// Input reports due later (the box's delayed acknowledgements), queued by a thread of the
// simulation at their time. Uses g_simLock.
#ifndef LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H
#define LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "linebox_sim.h"
#include "platform/platform.h"

// The thread is a platform thread woken by a platform event, and the destructor takes no lock
// and waits for it through PlatJoinThread: when a Windows process ends, its other threads are
// gone before the library's destructors run, perhaps in the middle of a wait, and while the
// loader unloads the library an ending thread cannot finish. The backend bounds the join then.
class SimScheduler {
public:
    SimScheduler() = default;
    ~SimScheduler();
    SimScheduler(const SimScheduler&) = delete;
    SimScheduler& operator=(const SimScheduler&) = delete;

    // g_simLock held. Drops the report when the schedule is full.
    void Add(int id, const unsigned char* report, uint32_t length, int delayMs);
    // g_simLock held.
    void Clear();

private:
    struct Entry {
        bool used;
        int id;
        std::chrono::steady_clock::time_point due;
        uint32_t length;
        unsigned char data[LB_SIM_MAX_REPORT];
    };
    static constexpr int kEntries = 256;

    static int ThreadProc(void* self);
    void Run();

    Entry entries_[kEntries] = {};
    std::atomic<bool> stopping_{false};
    // Set under g_simLock on first use; read without it by the thread and the destructor.
    std::atomic<PlatHandle> wake_{nullptr};  // a new entry or the end
    std::atomic<PlatHandle> thread_{nullptr};
};

// Defined beside g_simLock so that it is destroyed (and its thread ended) before the lock.
extern SimScheduler g_simScheduler;

#endif  // LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H
