// SPDX-License-Identifier: MIT
// The fault counter: plain atomics, so that it may be armed from the test thread while the
// library's own threads create what they need.
#include "platform/fault_injection.h"

#include <atomic>

namespace {

std::atomic<uint32_t> g_kinds{0};  // 0: unarmed
std::atomic<int> g_nth{0};
std::atomic<int> g_counted{0};
std::atomic<bool> g_fired{false};

}  // namespace

void PlatFaultArm(int nth, uint32_t kinds) {
    g_kinds.store(0);
    g_counted.store(0);
    g_fired.store(false);
    g_nth.store(nth);
    if (nth > 0) {
        g_kinds.store(kinds);
    }
}

void PlatFaultDisarm() {
    g_kinds.store(0);
}

int PlatFaultCounted() {
    return g_counted.load();
}

bool PlatFaultFired() {
    return g_fired.load();
}

bool PlatFaultHit(uint32_t kind) {
    if ((g_kinds.load(std::memory_order_relaxed) & kind) == 0) {
        return false;
    }
    if (g_counted.fetch_add(1) + 1 != g_nth.load()) {
        return false;
    }
    g_fired.store(true);
    return true;
}
