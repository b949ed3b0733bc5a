// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "linebox_posix.h"
#include "platform/device_change.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Records what a window procedure was given.
struct Recorder {
    std::vector<LbMessage> seen;
    std::thread::id thread;
};

intptr_t RecordingProc(LbWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* recorder = static_cast<Recorder*>(LbWindowContext(window));
    if (message == LB_WM_CREATE) {
        recorder = reinterpret_cast<Recorder*>(lParam);
    }
    if (recorder != nullptr) {
        recorder->seen.push_back({window, message, wParam, lParam});
        recorder->thread = std::this_thread::get_id();
    }
    return 0;
}

intptr_t RefuseCreation(LbWindow, uint32_t message, uintptr_t, intptr_t) {
    return message == LB_WM_CREATE ? -1 : 0;
}

intptr_t HiddenProc(PlatWindow, uint32_t, uintptr_t, intptr_t) {
    return 0;
}

// A window of the test thread; destroyed at the end of the test.
class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = LbCreateWindow(RecordingProc, &recorder_);
        ASSERT_NE(window_, nullptr);
        recorder_.seen.clear();  // leave out WM_CREATE
    }
    void TearDown() override {
        LbDestroyWindow(window_);
        LbMessage drain;
        while (LbPeekMessage(&drain)) {
        }
    }
    LbMessage Next() {
        LbMessage message{};
        EXPECT_EQ(LbGetMessage(&message), 1);
        return message;
    }

    Recorder recorder_;
    LbWindow window_ = nullptr;
};

TEST_F(PumpTest, CreateAndDestroyReachTheProcedureWithTheContext) {
    Recorder other;
    LbWindow window = LbCreateWindow(RecordingProc, &other);
    ASSERT_EQ(other.seen.size(), 1u);
    EXPECT_EQ(other.seen[0].message, static_cast<uint32_t>(LB_WM_CREATE));
    EXPECT_EQ(other.seen[0].lParam, reinterpret_cast<intptr_t>(&other));
    EXPECT_EQ(LbWindowContext(window), &other);
    EXPECT_EQ(LbDestroyWindow(window), 1);
    ASSERT_EQ(other.seen.size(), 2u);
    EXPECT_EQ(other.seen[1].message, static_cast<uint32_t>(LB_WM_DESTROY));
    EXPECT_EQ(LbDestroyWindow(window), 0);
    EXPECT_EQ(other.seen.size(), 2u);

    EXPECT_EQ(LbCreateWindow(RefuseCreation, nullptr), nullptr);
}

TEST_F(PumpTest, PostedMessagesArriveInOrderAndDispatchToTheProcedure) {
    for (uintptr_t i = 0; i < 5; ++i) {
        ASSERT_EQ(LbPostMessage(window_, LINEBOX_EVENT_MESSAGE, i, -static_cast<intptr_t>(i)), 1);
    }
    for (uintptr_t i = 0; i < 5; ++i) {
        LbMessage message = Next();
        EXPECT_EQ(message.window, window_);
        EXPECT_EQ(message.message, static_cast<uint32_t>(LINEBOX_EVENT_MESSAGE));
        EXPECT_EQ(message.wParam, i);
        EXPECT_EQ(message.lParam, -static_cast<intptr_t>(i));
        LbDispatchMessage(&message);
    }
    ASSERT_EQ(recorder_.seen.size(), 5u);
    EXPECT_EQ(recorder_.seen[4].wParam, 4u);
    LbMessage none;
    EXPECT_EQ(LbPeekMessage(&none), 0);
}

TEST_F(PumpTest, PostsFromOtherThreadsWakeTheOwnerAndKeepEachSendersOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([this, s] {
            for (int i = 0; i < kEach; ++i) {
                while (PlatPostMessage(window_, LB_WM_USER + s, static_cast<uintptr_t>(i), 0) ==
                       0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    int lastSeen[kSenders] = {-1, -1, -1, -1};
    for (int got = 0; got < kSenders * kEach; ++got) {
        LbMessage message = Next();
        int sender = static_cast<int>(message.message) - LB_WM_USER;
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, kSenders);
        EXPECT_EQ(static_cast<int>(message.wParam), lastSeen[sender] + 1);
        lastSeen[sender] = static_cast<int>(message.wParam);
    }
    for (auto& sender : senders) {
        sender.join();
    }
}

// A post wakes the owner only while it sleeps and was not woken yet: each post must still
// find a pump that went back to sleep after the last one, also after a wait that timed out.
// A lost wake-up leaves the pump asleep for good.
TEST_F(PumpTest, APumpThatSleepsAgainIsWokenByEachLaterPost) {
    constexpr int kPosts = 60;
    std::atomic<int> taken{0};
    std::thread poster([this, &taken] {
        for (int i = 0; i < kPosts; ++i) {
            while (taken.load() < i) {
                std::this_thread::yield();
            }
            if (i % 2 == 1) {
                PlatSleep(2);  // the owner is asleep again by now, or soon
            }
            PlatPostMessage(window_, LB_WM_USER, static_cast<uintptr_t>(i), 0);
        }
    });
    for (int i = 0; i < kPosts; ++i) {
        if (i % 3 == 0) {
            LbWaitMessage(1);  // may time out first: the next sleep must still be woken
        }
        EXPECT_EQ(static_cast<int>(Next().wParam), i);
        taken.store(i + 1);
    }
    poster.join();
}

TEST_F(PumpTest, QuitComesAfterQueuedMessagesAndThePumpGoesOnAfterwards) {
    LbPostMessage(window_, LB_WM_USER, 1, 0);
    LbPostQuitMessage(7);
    LbPostMessage(window_, LB_WM_USER, 2, 0);
    EXPECT_EQ(Next().wParam, 1u);
    EXPECT_EQ(Next().wParam, 2u);
    LbMessage quit;
    EXPECT_EQ(LbGetMessage(&quit), 0);
    EXPECT_EQ(quit.message, static_cast<uint32_t>(LB_WM_QUIT));
    EXPECT_EQ(quit.wParam, 7u);
    EXPECT_EQ(quit.window, nullptr);
    LbPostMessage(window_, LB_WM_USER, 3, 0);
    EXPECT_EQ(Next().wParam, 3u);
    EXPECT_EQ(LbGetMessage(nullptr), -1);
}

TEST_F(PumpTest, PeekShowsTheQuitRequestAsAMessage) {
    LbPostQuitMessage(2);
    LbMessage message;
    ASSERT_EQ(LbPeekMessage(&message), 1);
    EXPECT_EQ(message.message, static_cast<uint32_t>(LB_WM_QUIT));
    EXPECT_EQ(LbPeekMessage(&message), 0);
}

TEST_F(PumpTest, TimerFiresEachPeriodOnTheOwnerThreadUntilKilled) {
    constexpr uint32_t kPeriod = 30;
    Clock::time_point start = Clock::now();
    PlatSetTimer(window_, 3037, kPeriod);
    for (long k = 1; k <= 3; ++k) {
        LbMessage message = Next();
        EXPECT_EQ(message.message, PLAT_WM_TIMER);
        EXPECT_EQ(message.wParam, 3037u);
        EXPECT_EQ(message.window, window_);
        EXPECT_GE(MsSince(start), k * static_cast<long>(kPeriod));
        LbDispatchMessage(&message);
    }
    EXPECT_EQ(recorder_.thread, std::this_thread::get_id());
    PlatKillTimer(window_, 3037);
    PlatSleep(3 * kPeriod);
    LbMessage none;
    EXPECT_EQ(LbPeekMessage(&none), 0);
}

TEST_F(PumpTest, AnUnfetchedTimerGivesOneMessageNotABacklog) {
    PlatSetTimer(window_, 1, 10);
    PlatSleep(80);
    LbMessage message;
    ASSERT_EQ(LbPeekMessage(&message), 1);
    EXPECT_EQ(message.message, PLAT_WM_TIMER);
    EXPECT_EQ(LbPeekMessage(&message), 0);
    PlatKillTimer(window_, 1);
}

TEST_F(PumpTest, PostedMessagesComeBeforeADueTimer) {
    PlatSetTimer(window_, 5, 10);
    PlatSleep(20);
    LbPostMessage(window_, LB_WM_USER, 0, 0);
    EXPECT_EQ(Next().message, static_cast<uint32_t>(LB_WM_USER));
    EXPECT_EQ(Next().message, PLAT_WM_TIMER);
    PlatKillTimer(window_, 5);
}

TEST_F(PumpTest, EarlierTimerFiresFirstAndSettingAgainRestartsIt) {
    Clock::time_point start = Clock::now();
    PlatSetTimer(window_, 3039, 80);
    PlatSetTimer(window_, 3037, 40);
    PlatSleep(20);
    PlatSetTimer(window_, 3037, 40);  // now due 60 ms after start
    LbMessage first = Next();
    EXPECT_EQ(first.wParam, 3037u);
    EXPECT_GE(MsSince(start), 60);
    PlatKillTimer(window_, 3037);
    LbMessage second = Next();
    EXPECT_EQ(second.wParam, 3039u);
    EXPECT_GE(MsSince(start), 80);
    PlatKillTimer(window_, 3039);
}

TEST_F(PumpTest, ATimerSetFromAnotherThreadWakesASleepingPump) {
    Clock::time_point start = Clock::now();  // before the setter's sleep begins
    std::thread setter([this] {
        PlatSleep(30);
        PlatSetTimer(window_, 9, 20);
    });
    LbMessage message = Next();  // nothing else would ever arrive
    EXPECT_EQ(message.message, PLAT_WM_TIMER);
    EXPECT_EQ(message.wParam, 9u);
    EXPECT_GE(MsSince(start), 50);
    setter.join();
    PlatKillTimer(window_, 9);
}

TEST_F(PumpTest, WaitMessageWaitsForAPostOrATimerAndTakesNothing) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(LbWaitMessage(40), 0);
    EXPECT_GE(MsSince(start), 40);
    EXPECT_EQ(LbWaitMessage(0), 0);

    std::thread poster([this] {
        PlatSleep(20);
        LbPostMessage(window_, LB_WM_USER, 1, 0);
    });
    EXPECT_EQ(LbWaitMessage(LB_INFINITE), 1);
    poster.join();
    EXPECT_EQ(LbWaitMessage(0), 1);  // still there
    EXPECT_EQ(Next().wParam, 1u);

    start = Clock::now();
    PlatSetTimer(window_, 2, 30);
    EXPECT_EQ(LbWaitMessage(LB_INFINITE), 1);
    EXPECT_GE(MsSince(start), 30);
    EXPECT_EQ(Next().message, PLAT_WM_TIMER);
    PlatKillTimer(window_, 2);

    LbPostQuitMessage(0);
    EXPECT_EQ(LbWaitMessage(0), 1);
    LbMessage quit;
    EXPECT_EQ(LbGetMessage(&quit), 0);
}

TEST_F(PumpTest, ADestroyedWindowLosesItsMessagesTimersAndHandle) {
    Recorder other;
    LbWindow doomed = LbCreateWindow(RecordingProc, &other);
    LbPostMessage(doomed, LB_WM_USER, 1, 0);
    LbPostMessage(window_, LB_WM_USER, 2, 0);
    PlatSetTimer(doomed, 4, 10);
    ASSERT_EQ(LbDestroyWindow(doomed), 1);

    EXPECT_EQ(LbIsWindow(doomed), 0);
    EXPECT_EQ(PlatIsWindow(doomed), 0);
    EXPECT_EQ(LbPostMessage(doomed, LB_WM_USER, 3, 0), 0);
    EXPECT_EQ(LbWindowContext(doomed), nullptr);
    EXPECT_FALSE(PlatIsWindowOwner(doomed));
    LbMessage stale = {doomed, LB_WM_USER, 0, 0};
    other.seen.clear();
    EXPECT_EQ(LbDispatchMessage(&stale), 0);
    EXPECT_TRUE(other.seen.empty());

    PlatSleep(30);
    LbMessage message = Next();
    EXPECT_EQ(message.window, window_);
    EXPECT_EQ(message.wParam, 2u);
    EXPECT_EQ(LbPeekMessage(&message), 0);  // neither the old post nor its timer
}

TEST_F(PumpTest, OldHandlesStayDeadWhenTheirEntryIsReused) {
    std::vector<LbWindow> old;
    for (int i = 0; i < 600; ++i) {
        LbWindow window = LbCreateWindow(nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        old.push_back(window);
        LbDestroyWindow(window);
    }
    LbWindow fresh = LbCreateWindow(nullptr, nullptr);
    std::set<LbWindow> distinct(old.begin(), old.end());
    EXPECT_EQ(distinct.size(), old.size());
    for (LbWindow window : old) {
        ASSERT_NE(window, fresh);
        ASSERT_EQ(LbIsWindow(window), 0);
        ASSERT_EQ(LbPostMessage(window, LB_WM_USER, 0, 0), 0);
    }
    EXPECT_EQ(LbIsWindow(fresh), 1);
    LbDestroyWindow(fresh);
}

TEST_F(PumpTest, ForgedHandlesAreNeverWindows) {
    int local = 0;
    const uintptr_t forged[] = {0,
                                1,
                                0xFFFF,
                                0x10000,
                                0x1FFFF,
                                ~uintptr_t{0},
                                reinterpret_cast<uintptr_t>(&local),
                                reinterpret_cast<uintptr_t>(window_) + 1};
    for (uintptr_t value : forged) {
        auto window = reinterpret_cast<LbWindow>(value);
        EXPECT_EQ(LbIsWindow(window), 0) << value;
        EXPECT_EQ(LbPostMessage(window, LB_WM_USER, 0, 0), 0) << value;
        EXPECT_EQ(LbDestroyWindow(window), 0) << value;
        PlatSetTimer(window, 1, 10);
        PlatKillTimer(window, 1);
    }
}

TEST_F(PumpTest, OnlyTheOwnerThreadDispatchesOrDestroys) {
    EXPECT_TRUE(PlatIsWindowOwner(window_));
    std::thread other([this] {
        EXPECT_FALSE(PlatIsWindowOwner(window_));
        LbMessage message = {window_, LB_WM_USER, 0, 0};
        EXPECT_EQ(LbDispatchMessage(&message), 0);
        EXPECT_EQ(LbDestroyWindow(window_), 0);
        LbMessage none;
        EXPECT_EQ(LbPeekMessage(&none), 0);  // its own queue is empty
    });
    other.join();
    EXPECT_TRUE(recorder_.seen.empty());
    EXPECT_EQ(LbIsWindow(window_), 1);
}

TEST_F(PumpTest, WindowsEndWithTheirThread) {
    LbWindow orphan = nullptr;
    std::thread other([&orphan] { orphan = LbCreateWindow(nullptr, nullptr); });
    other.join();
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(LbIsWindow(orphan), 0);
    EXPECT_EQ(LbPostMessage(orphan, LB_WM_USER, 0, 0), 0);
}

TEST_F(PumpTest, AFullQueueRefusesFurtherPosts) {
    int queued = 0;
    while (queued < 20000 && LbPostMessage(window_, LB_WM_USER, 0, 0) == 1) {
        ++queued;
    }
    EXPECT_EQ(queued, 10000);
    LbMessage message;
    EXPECT_EQ(LbPeekMessage(&message), 1);
    EXPECT_EQ(LbPostMessage(window_, LB_WM_USER, 0, 0), 1);  // room again
}

TEST_F(PumpTest, DeviceChangeBroadcastReachesHiddenWindowsOnly) {
    PlatWindow hidden = PlatCreateHiddenWindow("qvmUsbPnpMessageWindow", HiddenProc);
    ASSERT_NE(hidden, nullptr);
    PlatBroadcastDeviceChange();
    LbMessage message = Next();
    EXPECT_EQ(message.window, hidden);
    EXPECT_EQ(message.message, PLAT_WM_DEVICECHANGE);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_EQ(message.lParam, 0);
    EXPECT_EQ(LbPeekMessage(&message), 0);  // the host window heard nothing
    PlatDestroyHiddenWindow(hidden, "qvmUsbPnpMessageWindow");
    EXPECT_EQ(PlatIsWindow(hidden), 0);
    PlatBroadcastDeviceChange();
    EXPECT_EQ(LbPeekMessage(&message), 0);
}

TEST(HiddenWindow, ProcedureSeesCreateBeforeTheCallReturns) {
    static std::atomic<int> creates{0};
    creates = 0;
    auto proc = [](PlatWindow, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
        if (message == PLAT_WM_CREATE) {
            ++creates;
        }
        return 0;
    };
    PlatWindow window = PlatCreateHiddenWindow("qvmUsbPnpMessageWindow", proc);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(creates.load(), 1);
    EXPECT_EQ(PlatDefWindowProc(window, 0x1234, 1, 2), 0);
    PlatDestroyHiddenWindow(window, "qvmUsbPnpMessageWindow");
    PlatDestroyHiddenWindow(window, "qvmUsbPnpMessageWindow");  // a second time is harmless
    EXPECT_EQ(PlatCreateHiddenWindow("x", nullptr), nullptr);
}

TEST(ReplaceableCalls, PostAndWindowTestAreTheMessagePumps) {
    EXPECT_EQ(g_platformCalls.postMessage, &PosixPostMessage);
    EXPECT_EQ(g_platformCalls.isWindow, &PosixIsWindow);
}

}  // namespace
