// Input reports due later (the box's delayed acknowledgements), queued by a thread of the
// simulation at their time. Uses g_simLock.
#ifndef LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H
#define LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "linebox_sim.h"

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

    void Run();

    Entry entries_[kEntries] = {};
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

// Defined beside g_simLock so that it is destroyed (and its thread joined) before the lock.
extern SimScheduler g_simScheduler;

#endif  // LINEBOX_PLATFORM_SIM_SIM_SCHEDULE_H
