// SPDX-License-Identifier: MIT
// A lock for sections that never wait: no sleep, no join, no wait on a handle and no host
// code while it is held, only a few loads and stores or a walk of a fixed table (posting a
// window message, which never waits, is allowed). Taking it costs one atomic exchange, and the
// report path takes such locks for every report. A thread that finds it held spins a little
// and then sleeps a millisecond at a time, in case the holder was preempted. A section that
// can wait takes a Mutex (base/mutex.h) instead; lock_order.h lists every lock.
#ifndef LINEBOX_BASE_SPIN_LOCK_H
#define LINEBOX_BASE_SPIN_LOCK_H

#include <atomic>

#include "base/thread_annotations.h"
#include "platform/platform.h"

class LB_CAPABILITY("spin lock") SpinLock {
public:
    void Lock() LB_ACQUIRE() {
        int spins = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            if (++spins >= kSpinsBeforeSleep) {
                PlatSleep(1);
                spins = 0;
            }
        }
    }
    bool TryLock() LB_TRY_ACQUIRE(true) { return !held_.exchange(true, std::memory_order_acquire); }
    void Unlock() LB_RELEASE() { held_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpinsBeforeSleep = 64;
    std::atomic<bool> held_{false};
};

class LB_SCOPED_CAPABILITY SpinLockHold {
public:
    explicit SpinLockHold(SpinLock& lock) LB_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
    ~SpinLockHold() LB_RELEASE() { lock_.Unlock(); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

private:
    SpinLock& lock_;
};

#endif  // LINEBOX_BASE_SPIN_LOCK_H
