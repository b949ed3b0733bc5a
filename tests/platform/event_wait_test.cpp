#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

struct HandleCloser {
    PlatHandle handle;
    ~HandleCloser() {
        if (handle != nullptr) {
            PlatCloseHandle(handle);
        }
    }
};

TEST(Event, ManualResetStaysSetUntilReset) {
    HandleCloser event{PlatCreateEvent(nullptr, true, false)};
    ASSERT_NE(event.handle, nullptr);
    EXPECT_FALSE(PlatEventIsSet(event.handle));
    EXPECT_TRUE(PlatSetEvent(event.handle));
    EXPECT_TRUE(PlatSetEvent(event.handle));
    EXPECT_TRUE(PlatEventIsSet(event.handle));
    EXPECT_EQ(PlatWaitAny(&event.handle, 1, 0), 0);
    EXPECT_EQ(PlatWaitAny(&event.handle, 1, 0), 0);  // a wait does not clear it
    EXPECT_TRUE(PlatResetEvent(event.handle));
    EXPECT_FALSE(PlatEventIsSet(event.handle));
    EXPECT_TRUE(PlatResetEvent(event.handle));  // resetting a clear event is fine
    EXPECT_EQ(PlatWaitAny(&event.handle, 1, 0), PLAT_WAIT_TIMEOUT);
}

TEST(Event, InitiallySet) {
    HandleCloser event{PlatCreateEvent(nullptr, true, true)};
    EXPECT_TRUE(PlatEventIsSet(event.handle));
}

TEST(Event, AutoResetIsTakenByOneWait) {
    HandleCloser event{PlatCreateEvent(nullptr, false, true)};
    EXPECT_EQ(PlatWaitAny(&event.handle, 1, 0), 0);
    EXPECT_EQ(PlatWaitAny(&event.handle, 1, 0), PLAT_WAIT_TIMEOUT);
}

TEST(Event, NamedEventsShareOneObjectUntilLastClose) {
    PlatSetLastError(0);
    PlatHandle first = PlatCreateEvent("TestSharedEvent", true, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_SUCCESS);
    PlatHandle second = PlatCreateEvent("TestSharedEvent", true, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(PlatSetEvent(first));
    EXPECT_TRUE(PlatEventIsSet(second));
    EXPECT_TRUE(PlatCloseHandle(first));
    EXPECT_TRUE(PlatEventIsSet(second));  // still alive through the second handle
    EXPECT_TRUE(PlatCloseHandle(second));

    PlatHandle fresh = PlatCreateEvent("TestSharedEvent", true, false);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_SUCCESS);
    EXPECT_FALSE(PlatEventIsSet(fresh));
    PlatCloseHandle(fresh);
}

TEST(Event, OverlongNameIsRefused) {
    std::string name(200, 'n');
    EXPECT_EQ(PlatCreateEvent(name.c_str(), true, false), nullptr);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_INVALID_PARAMETER);
}

TEST(Event, BadHandlesAreRefused) {
    int notAHandle[8] = {};
    EXPECT_FALSE(PlatSetEvent(nullptr));
    EXPECT_FALSE(PlatResetEvent(nullptr));
    EXPECT_FALSE(PlatEventIsSet(nullptr));
    EXPECT_FALSE(PlatCloseHandle(nullptr));
    EXPECT_FALSE(PlatSetEvent(notAHandle));
    EXPECT_FALSE(PlatCloseHandle(notAHandle));
}

TEST(WaitAny, ReturnsFirstSignalledIndex) {
    HandleCloser a{PlatCreateEvent(nullptr, true, false)};
    HandleCloser b{PlatCreateEvent(nullptr, true, false)};
    HandleCloser c{PlatCreateEvent(nullptr, true, false)};
    PlatHandle all[] = {a.handle, b.handle, c.handle};
    PlatSetEvent(c.handle);
    EXPECT_EQ(PlatWaitAny(all, 3, 0), 2);
    PlatSetEvent(b.handle);
    EXPECT_EQ(PlatWaitAny(all, 3, 0), 1);
}

// Device backends make their own waitables; a wait takes them like events, a close does not.
TEST(WaitAny, TakesAWaitableOfAnotherBackend) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    PosixWaitable transfer = {kPosixWaitableMagic, kPosixTransfer, fd, POLLIN};
    HandleCloser stop{PlatCreateEvent(nullptr, true, false)};
    PlatHandle both[] = {stop.handle, &transfer};
    EXPECT_EQ(PlatWaitAny(both, 2, 0), PLAT_WAIT_TIMEOUT);
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(PlatWaitAny(both, 2, 0), 1);
    EXPECT_EQ(PlatWaitAny(both, 2, 0), 1);  // stays ready until its owner reads it
    EXPECT_FALSE(PlatCloseHandle(&transfer));
    close(fd);
}

TEST(WaitAny, RefusesBadArguments) {
    HandleCloser a{PlatCreateEvent(nullptr, true, true)};
    PlatHandle withNull[] = {a.handle, nullptr};
    EXPECT_EQ(PlatWaitAny(withNull, 2, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(PlatWaitAny(nullptr, 1, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(PlatWaitAny(&a.handle, 0, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(PlatWaitAny(&a.handle, 65, 0), PLAT_WAIT_FAILED);
}

TEST(WaitAny, TimeoutWaitsAtLeastTheTime) {
    HandleCloser a{PlatCreateEvent(nullptr, true, false)};
    int64_t before = PlatPerformanceCounter();
    EXPECT_EQ(PlatWaitAny(&a.handle, 1, 50), PLAT_WAIT_TIMEOUT);
    int64_t waitedNs = PlatPerformanceCounter() - before;
    EXPECT_GE(waitedNs, 49'000'000);
}

TEST(WaitAny, WakesWhenAnotherThreadSets) {
    HandleCloser stop{PlatCreateEvent(nullptr, true, false)};
    HandleCloser other{PlatCreateEvent(nullptr, true, false)};
    PlatHandle both[] = {other.handle, stop.handle};
    std::thread setter([&] {
        PlatSleep(20);
        PlatSetEvent(stop.handle);
    });
    EXPECT_EQ(PlatWaitAny(both, 2, PLAT_INFINITE), 1);
    setter.join();
}

TEST(WaitAny, AutoResetWakesExactlyOneOfTwoWaiters) {
    HandleCloser event{PlatCreateEvent(nullptr, false, false)};
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (PlatWaitAny(&event.handle, 1, 300) == 0) {
            ++woken;
        }
    };
    std::thread one(waiter), two(waiter);
    PlatSleep(20);
    PlatSetEvent(event.handle);
    one.join();
    two.join();
    EXPECT_EQ(woken.load(), 1);
}

// A wait set answers as PlatWaitAny does, and keeps doing so as its handles change between
// waits.
struct WaitSetCloser {
    PlatWaitSet set;
    ~WaitSetCloser() { PlatDestroyWaitSet(set); }
};

TEST(WaitSet, GivesTheLowestSignalledIndexAtEveryWait) {
    HandleCloser a{PlatCreateEvent(nullptr, true, false)};
    HandleCloser b{PlatCreateEvent(nullptr, true, false)};
    HandleCloser c{PlatCreateEvent(nullptr, true, false)};
    PlatHandle all[] = {a.handle, b.handle, c.handle};
    WaitSetCloser set{PlatCreateWaitSet(all, 3)};
    ASSERT_NE(set.set, nullptr);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), PLAT_WAIT_TIMEOUT);
    PlatSetEvent(c.handle);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 2);
    PlatSetEvent(b.handle);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 1);
    PlatResetEvent(b.handle);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 2);
    PlatResetEvent(c.handle);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), PLAT_WAIT_TIMEOUT);
}

TEST(WaitSet, AutoResetIsTakenByOneWait) {
    HandleCloser event{PlatCreateEvent(nullptr, false, true)};
    WaitSetCloser set{PlatCreateWaitSet(&event.handle, 1)};
    ASSERT_NE(set.set, nullptr);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 0);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), PLAT_WAIT_TIMEOUT);
}

// A transfer's second descriptor (its device node while a read is outstanding) counts when it
// is there at the wait, and only then.
TEST(WaitSet, FollowsTheSecondDescriptorOfATransfer) {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int node[2];
    ASSERT_GE(wake, 0);
    ASSERT_EQ(pipe(node), 0);
    PosixWaitable transfer = {kPosixWaitableMagic, kPosixTransfer, wake, POLLIN};
    HandleCloser stop{PlatCreateEvent(nullptr, true, false)};
    PlatHandle both[] = {&transfer, stop.handle};
    WaitSetCloser set{PlatCreateWaitSet(both, 2)};
    ASSERT_NE(set.set, nullptr);
    ASSERT_EQ(write(node[1], "r", 1), 1);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), PLAT_WAIT_TIMEOUT);  // not watched yet
    transfer.secondFd = node[0];
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 0);
    transfer.secondFd = -1;
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), PLAT_WAIT_TIMEOUT);
    PlatSetEvent(stop.handle);
    EXPECT_EQ(PlatWaitSetWait(set.set, 0), 1);
    PlatDestroyWaitSet(set.set);  // before its descriptors close
    set.set = nullptr;
    close(node[0]);
    close(node[1]);
    close(wake);
}

TEST(WaitSet, WaitsAtLeastTheTimeAndWakesWhenAnotherThreadSets) {
    HandleCloser other{PlatCreateEvent(nullptr, true, false)};
    HandleCloser stop{PlatCreateEvent(nullptr, true, false)};
    PlatHandle both[] = {other.handle, stop.handle};
    WaitSetCloser set{PlatCreateWaitSet(both, 2)};
    ASSERT_NE(set.set, nullptr);
    int64_t before = PlatPerformanceCounter();
    EXPECT_EQ(PlatWaitSetWait(set.set, 50), PLAT_WAIT_TIMEOUT);
    EXPECT_GE(PlatPerformanceCounter() - before, 49'000'000);
    std::thread setter([&] {
        PlatSleep(20);
        PlatSetEvent(stop.handle);
    });
    EXPECT_EQ(PlatWaitSetWait(set.set, PLAT_INFINITE), 1);
    setter.join();
}

TEST(WaitSet, RefusesBadArguments) {
    HandleCloser a{PlatCreateEvent(nullptr, true, true)};
    PlatHandle withNull[] = {a.handle, nullptr};
    PlatHandle twice[] = {a.handle, a.handle};
    EXPECT_EQ(PlatCreateWaitSet(withNull, 2), nullptr);
    EXPECT_EQ(PlatCreateWaitSet(nullptr, 1), nullptr);
    EXPECT_EQ(PlatCreateWaitSet(&a.handle, 0), nullptr);
    EXPECT_EQ(PlatCreateWaitSet(&a.handle, 65), nullptr);
    EXPECT_EQ(PlatCreateWaitSet(twice, 2), nullptr);  // the caller then uses PlatWaitAny
    EXPECT_EQ(PlatWaitSetWait(nullptr, 0), PLAT_WAIT_FAILED);
    PlatDestroyWaitSet(nullptr);
}

}  // namespace
