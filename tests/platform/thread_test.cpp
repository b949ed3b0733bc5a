#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace {

struct Probe {
    std::atomic<int> runs{0};
    std::atomic<uint32_t> idSeen{0};
    PlatHandle release = nullptr;  // the thread waits for this event when set
};

int CountRun(void* raw) {
    auto* probe = static_cast<Probe*>(raw);
    probe->idSeen = PlatCurrentThreadId();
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

TEST(Thread, RunsAndSignalsItsHandleWhenItEnds) {
    Probe probe;
    uint32_t id = 0;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, false, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(PlatJoinThread(thread, PLAT_INFINITE));
    EXPECT_TRUE(PlatThreadHasEnded(thread));
    EXPECT_EQ(PlatWaitAny(&thread, 1, 0), 0);
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.idSeen.load(), id);
    EXPECT_NE(id, PlatCurrentThreadId());
    EXPECT_TRUE(PlatCloseHandle(thread));
}

TEST(Thread, SuspendedThreadWaitsForResume) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 16 * 1024, true, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(PlatJoinThread(thread, 30));
    EXPECT_EQ(probe.runs.load(), 0);
    EXPECT_FALSE(PlatThreadHasEnded(thread));
    EXPECT_TRUE(PlatResumeThread(thread));
    EXPECT_TRUE(PlatJoinThread(thread, PLAT_INFINITE));
    EXPECT_EQ(probe.runs.load(), 1);
    PlatCloseHandle(thread);
}

TEST(Thread, ClosingANeverResumedThreadDoesNotRunIt) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, true, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(PlatCloseHandle(thread));
    EXPECT_EQ(probe.runs.load(), 0);
}

TEST(Thread, ClosingARunningThreadLetsItFinish) {
    Probe probe;
    probe.release = PlatCreateEvent(nullptr, true, false);
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, false, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(PlatCloseHandle(thread));
    PlatSetEvent(probe.release);
    for (int i = 0; i < 500 && probe.runs.load() == 0; ++i) {
        PlatSleep(2);
    }
    EXPECT_EQ(probe.runs.load(), 1);
    PlatCloseHandle(probe.release);
}

TEST(Thread, SmallStackRequestStillLeavesWorkingRoom) {
    Probe probe;
    PlatHandle thread = PlatCreateThread(DeepStack, &probe, 16 * 1024, false, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(PlatJoinThread(thread, PLAT_INFINITE));
    PlatCloseHandle(thread);
}

TEST(Thread, WaitAnyMixesThreadsAndEvents) {
    Probe probe;
    PlatHandle stop = PlatCreateEvent(nullptr, true, false);
    PlatHandle thread = PlatCreateThread(CountRun, &probe, 0, false, nullptr);
    PlatHandle both[] = {stop, thread};
    EXPECT_EQ(PlatWaitAny(both, 2, PLAT_INFINITE), 1);
    PlatCloseHandle(thread);
    PlatCloseHandle(stop);
}

TEST(Thread, NullProcedureIsRefused) {
    EXPECT_EQ(PlatCreateThread(nullptr, nullptr, 0, false, nullptr), nullptr);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(PlatResumeThread(nullptr));
    EXPECT_FALSE(PlatJoinThread(nullptr, 0));
    EXPECT_FALSE(PlatThreadHasEnded(nullptr));
}

TEST(LastError, IsPerThread) {
    PlatSetLastError(1167);
    uint32_t seenThere = 1;
    std::thread other([&] {
        seenThere = PlatGetLastError();
        PlatSetLastError(5);
    });
    other.join();
    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(PlatGetLastError(), 1167u);
}

}  // namespace
