// SPDX-License-Identifier: MIT
// Threads: start, suspension, the end a wait sees, joins, closes and the last error.
#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "tests/contract/contract.h"

namespace {

struct Probe {
    std::atomic<int> runs{0};
    PlatHandle release = nullptr;  // the thread waits for this event when set
};

int CountRun(void* raw) {
    auto* probe = static_cast<Probe*>(raw);
    if (probe->release != nullptr) {
        PlatWaitAny(&probe->release, 1, PLAT_INFINITE);
    }
    ++probe->runs;
    return 0;
}

int DeepStack(void* raw) {
    // Touches more than the 16 KiB a reader thread asks for.
    volatile unsigned char block[32 * 1024];
    for (size_t i = 0; i < sizeof block; i += 512) {
        block[i] = static_cast<unsigned char>(i);
    }
    static_cast<Probe*>(raw)->runs += block[512];
    return 0;
}

CONTRACT_CASE(Thread, RunsOnceAndIsJoinedWhenItEnds) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, false);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(PlatJoinThread(thread, PLAT_INFINITE));
    CONTRACT_CHECK(PlatThreadHasEnded(thread));
    CONTRACT_EQ(1, probe.runs.load());
    CONTRACT_CHECK(PlatCloseHandle(thread));
}

CONTRACT_CASE(Thread, SuspendedThreadWaitsForResume) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 16 * 1024, true);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(!PlatJoinThread(thread, 30));
    CONTRACT_EQ(0, probe.runs.load());
    CONTRACT_CHECK(!PlatThreadHasEnded(thread));
    CONTRACT_CHECK(PlatResumeThread(thread));
    CONTRACT_CHECK(PlatJoinThread(thread, PLAT_INFINITE));
    CONTRACT_EQ(1, probe.runs.load());
    PlatCloseHandle(thread);
}

CONTRACT_CASE(Thread, ClosingANeverResumedThreadDoesNotRunIt) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, true);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(PlatCloseHandle(thread));
    CONTRACT_EQ(0, probe.runs.load());
}

CONTRACT_CASE(Thread, ClosingARunningThreadLetsItFinish) {
    Probe probe;
    probe.release = PlatCreateEvent(nullptr);
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, false);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(PlatCloseHandle(thread));
    PlatSetEvent(probe.release);
    for (int i = 0; i < 500 && probe.runs.load() == 0; ++i) {
        PlatSleep(2);
    }
    CONTRACT_EQ(1, probe.runs.load());
    PlatCloseHandle(probe.release);
}

CONTRACT_CASE(Thread, SmallStackRequestStillLeavesWorkingRoom) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(DeepStack, &probe, 16 * 1024, false);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(PlatJoinThread(thread, PLAT_INFINITE));
    PlatCloseHandle(thread);
}

CONTRACT_CASE(Thread, JoinTimesOutOnARunningThread) {
    PlatHandle gate = PlatCreateEvent(nullptr);
    PlatHandle thread = PlatCreateThread(
        [](void* raw) -> int {
            PlatHandle event = raw;
            PlatWaitAny(&event, 1, PLAT_INFINITE);
            return 0;
        },
        gate, 0, false);
    CONTRACT_REQUIRE(thread != nullptr);
    CONTRACT_CHECK(!PlatJoinThread(thread, 30));
    PlatSetEvent(gate);
    CONTRACT_CHECK(PlatJoinThread(thread, 10000));
    PlatCloseHandle(thread);
    PlatCloseHandle(gate);
}

CONTRACT_CASE(Thread, NullProcedureIsRefused) {
    CONTRACT_CHECK(PlatCreateThread(nullptr, nullptr, 0, false) == nullptr);
    CONTRACT_EQ(uint32_t{PLAT_ERROR_INVALID_PARAMETER}, PlatGetLastError());
    CONTRACT_CHECK(!PlatResumeThread(nullptr));
    CONTRACT_CHECK(!PlatJoinThread(nullptr, 0));
    CONTRACT_CHECK(!PlatThreadHasEnded(nullptr));
}

// The two threads hand over by spinning on a word: a system call between the set and the read
// (starting or joining a thread) may change the thread's last error on Windows.
CONTRACT_CASE(LastError, IsPerThread) {
    std::atomic<int> step{0};
    uint32_t seenThere = 1;
    std::thread other([&] {
        while (step.load() != 1) {
        }
        seenThere = PlatGetLastError();
        PlatSetLastError(5);
        step.store(2);
    });
    PlatSetLastError(1167);
    step.store(1);
    while (step.load() != 2) {
    }
    uint32_t seenHere = PlatGetLastError();
    other.join();
    CONTRACT_EQ(0u, seenThere);
    CONTRACT_EQ(1167u, seenHere);
}

}  // namespace
