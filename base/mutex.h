// SPDX-License-Identifier: MIT
// A lock for sections that may wait (sleep, join a thread, wait for references) or run long:
// a thread that finds it held sleeps in the system until it is free instead of polling.
// Not recursive. Sections that never wait take a SpinLock; lock_order.h lists every lock.
#ifndef LINEBOX_BASE_MUTEX_H
#define LINEBOX_BASE_MUTEX_H

#include <mutex>

#include "base/thread_annotations.h"

class LB_CAPABILITY("mutex") Mutex {
public:
    void Lock() LB_ACQUIRE() { mutex_.lock(); }
    void Unlock() LB_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class LB_SCOPED_CAPABILITY MutexHold {
public:
    explicit MutexHold(Mutex& mutex) LB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexHold() LB_RELEASE() { mutex_.Unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& mutex_;
};

#endif  // LINEBOX_BASE_MUTEX_H
