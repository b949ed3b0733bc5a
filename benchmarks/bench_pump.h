// SPDX-License-Identifier: MIT
// The host side the benchmarks share: a millisecond clock and a pump that dispatches the
// library's messages until a condition holds.
#ifndef LINEBOX_BENCHMARKS_BENCH_PUMP_H
#define LINEBOX_BENCHMARKS_BENCH_PUMP_H

#include <chrono>
#include <functional>

#include "linebox_posix.h"

inline double NowMs() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// Dispatches until the condition holds (true) or the time is up (false).
inline bool PumpUntil(const std::function<bool()>& condition, double timeoutMs) {
    double deadline = NowMs() + timeoutMs;
    while (!condition()) {
        if (NowMs() >= deadline) {
            return false;
        }
        if (LbWaitMessage(5) == 1) {
            LbMessage message;
            while (LbPeekMessage(&message) == 1) {
                LbDispatchMessage(&message);
            }
        }
    }
    return true;
}

#endif  // LINEBOX_BENCHMARKS_BENCH_PUMP_H
