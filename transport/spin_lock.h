// A small lock for the transport's short critical sections. The standard mutex is not
// available in every Windows tool chain we build with, and these sections last a few
// instructions, so spinning (with a yield to the scheduler when it drags on) is enough.
#ifndef LINEBOX_TRANSPORT_SPIN_LOCK_H
#define LINEBOX_TRANSPORT_SPIN_LOCK_H

#include <atomic>

#include "platform/platform.h"

class SpinLock {
public:
    void Lock() {
        int spins = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            if (++spins >= kSpinsBeforeSleep) {
                // The holder may have been preempted, or holds the lock for a longer job:
                // give up the processor instead of burning it.
                PlatSleep(1);
                spins = 0;
            }
        }
    }
    bool TryLock() { return !held_.exchange(true, std::memory_order_acquire); }
    void Unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpinsBeforeSleep = 64;
    std::atomic<bool> held_{false};
};

class SpinLockHold {
public:
    explicit SpinLockHold(SpinLock& lock) : lock_(lock) { lock_.Lock(); }
    ~SpinLockHold() { lock_.Unlock(); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

private:
    SpinLock& lock_;
};

#endif  // LINEBOX_TRANSPORT_SPIN_LOCK_H
