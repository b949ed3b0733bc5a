// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

TEST(Event, ADuplicateIsTheSameEventAndOutlivesTheFirstHandle) {
    int before = PosixHandlesInUse();
    for (const char* name : {static_cast<const char*>(nullptr), "TestDuplicatedEvent"}) {
        SCOPED_TRACE(name != nullptr ? name : "unnamed");
        PlatHandle first = PlatCreateEvent(name);
        PlatHandle second = PlatDuplicateEvent(first);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second, first);
        EXPECT_TRUE(PlatSetEvent(first));
        EXPECT_TRUE(PlatEventIsSet(second));
        EXPECT_TRUE(PlatCloseHandle(first));
        EXPECT_TRUE(PlatEventIsSet(second));
        EXPECT_TRUE(PlatResetEvent(second));
        EXPECT_EQ(PlatWaitAny(&second, 1, 0), PLAT_WAIT_TIMEOUT);
        EXPECT_TRUE(PlatCloseHandle(second));
        EXPECT_EQ(PlatDuplicateEvent(first), nullptr);  // closed
    }
    EXPECT_EQ(PlatDuplicateEvent(nullptr), nullptr);
    EXPECT_EQ(PosixHandlesInUse(), before);
    // The name went with the last handle: it makes a fresh event again.
    HandleCloser fresh{PlatCreateEvent("TestDuplicatedEvent")};
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_SUCCESS);
}

TEST(Event, OverlongNameIsRefused) {
    std::string name(200, 'n');
    EXPECT_EQ(PlatCreateEvent(name.c_str()), nullptr);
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

// Device backends make their own waitables; a wait takes them like events, a close does not.
TEST(WaitAny, TakesAWaitableOfAnotherBackend) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    PosixWaitable transfer = {kPosixWaitableMagic, kPosixTransfer, fd, POLLIN};
    HandleCloser stop{PlatCreateEvent(nullptr)};
    PlatHandle both[] = {stop.handle, &transfer};
    EXPECT_EQ(PlatWaitAny(both, 2, 0), PLAT_WAIT_TIMEOUT);
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(PlatWaitAny(both, 2, 0), 1);
    EXPECT_EQ(PlatWaitAny(both, 2, 0), 1);  // stays ready until its owner reads it
    EXPECT_FALSE(PlatCloseHandle(&transfer));
    close(fd);
}

// A wait set answers as PlatWaitAny does, and keeps doing so as its handles change between
// waits.
struct WaitSetCloser {
    PlatWaitSet set;
    ~WaitSetCloser() { PlatDestroyWaitSet(set); }
};

// A transfer's second descriptor (its device node while a read is outstanding) counts when it
// is there at the wait, and only then.
TEST(WaitSet, FollowsTheSecondDescriptorOfATransfer) {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int node[2];
    ASSERT_GE(wake, 0);
    ASSERT_EQ(pipe(node), 0);
    PosixWaitable transfer = {kPosixWaitableMagic, kPosixTransfer, wake, POLLIN};
    HandleCloser stop{PlatCreateEvent(nullptr)};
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

TEST(WaitSet, RefusesBadArguments) {
    HandleCloser a{PlatCreateEvent(nullptr)};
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

// A closed handle names nothing from then on, also once the memory or the entry of its object
// is used again by a new one.
TEST(HandleLife, AClosedHandleIsRefusedAndNeverReachesALaterObject) {
    int before = PosixHandlesInUse();
    PlatHandle closed = PlatCreateEvent(nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(PlatCloseHandle(closed));
    HandleCloser later{PlatCreateEvent(nullptr)};
    ASSERT_NE(later.handle, nullptr);
    EXPECT_NE(later.handle, closed);
    EXPECT_FALSE(PlatSetEvent(closed));
    EXPECT_FALSE(PlatResetEvent(closed));
    EXPECT_FALSE(PlatEventIsSet(closed));
    EXPECT_EQ(PlatWaitAny(&closed, 1, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(PlatCreateWaitSet(&closed, 1), nullptr);
    EXPECT_FALSE(PlatCloseHandle(closed));
    EXPECT_FALSE(PlatEventIsSet(later.handle));  // untouched by the calls on the old handle
    EXPECT_EQ(PosixHandlesInUse(), before + 1);
}

// Closing a handle while other threads set, reset, poll and wait on it: their calls either
// reach the object or are refused, and the object is gone once the last of them is over.
TEST(HandleLife, CloseWhileOtherThreadsUseTheHandle) {
    int before = PosixHandlesInUse();
    for (int round = 0; round < 50; ++round) {
        PlatHandle event = PlatCreateEvent(round % 2 == 0 ? nullptr : "TestClosedInUse");
        ASSERT_NE(event, nullptr);
        HandleCloser other{PlatCreateEvent(nullptr)};
        std::atomic<bool> closed{false};
        std::vector<std::thread> users;
        users.emplace_back([&] {
            while (PlatSetEvent(event) && PlatResetEvent(event)) {
            }
        });
        users.emplace_back([&] {
            while (!closed.load()) {
                PlatEventIsSet(event);
            }
        });
        users.emplace_back([&] {
            PlatHandle both[] = {other.handle, event};
            while (PlatWaitAny(both, 2, 1) != PLAT_WAIT_FAILED) {
            }
        });
        users.emplace_back([&] {
            PlatHandle both[] = {other.handle, event};
            PlatWaitSet set = PlatCreateWaitSet(both, 2);
            if (set != nullptr) {
                while (!closed.load()) {
                    PlatWaitSetWait(set, 1);
                }
                PlatDestroyWaitSet(set);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(PlatCloseHandle(event));
        closed.store(true);
        for (auto& user : users) {
            user.join();
        }
    }
    EXPECT_EQ(PosixHandlesInUse(), before);
}

// The same for a thread handle that others join while it is closed.
TEST(HandleLife, CloseWhileOtherThreadsJoinAThread) {
    int before = PosixHandlesInUse();
    static std::atomic<bool> release;
    release.store(false);
    PlatHandle thread = PlatCreateThread(
        [](void*) {
            while (!release.load()) {
                PlatSleep(1);
            }
            return 0;
        },
        nullptr, 0, false);
    ASSERT_NE(thread, nullptr);
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.emplace_back([thread] {
            while (!PlatJoinThread(thread, 1) && PlatResumeThread(thread)) {
                PlatThreadHasEnded(thread);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(PlatCloseHandle(thread));
    for (auto& joiner : joiners) {
        joiner.join();
    }
    release.store(true);
    EXPECT_EQ(PosixHandlesInUse(), before);  // the thread runs on without a handle
}

}  // namespace
