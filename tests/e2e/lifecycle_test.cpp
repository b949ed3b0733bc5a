// SPDX-License-Identifier: MIT
// The library's life as a host sees it: boxes announced after the first detection, slot
// numbers that stay with a box across unplugging and restarts, bursts of device changes, the
// stop's pauses, and the single-instance claim across processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tests/e2e/host_session.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;

const std::string kDetectStart = "---- usb detect start!\n";

using Lifecycle = HostSession;

TEST_F(Lifecycle, BoxesPresentAtStartAreAnnouncedInEnumerationOrderAfterTheFirstDetection) {
    ASSERT_NE(LbSimPlugBox(4), 0);
    ASSERT_NE(LbSimPlugBox(2), 0);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(FindUsbDvice(0), 0);  // nothing opens before the first detection

    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 2));
    std::vector<HostEvent> inserted = Events(LB_EVT_DEVICE_INSERTED);
    EXPECT_EQ(inserted[0].value, 1);
    EXPECT_EQ(inserted[1].value, 2);
    for (const HostEvent& event : inserted) {
        EXPECT_GE(event.at - startedAt_, milliseconds(190));
    }
    // The first device in the list is the first one enumerated.
    EXPECT_EQ(GetDeviceId(), 4);
    EXPECT_EQ(FindUsbDvice(0), 1);
    EXPECT_EQ(FindNextUsbDvice(1), 2);
    EXPECT_EQ(FindNextUsbDvice(2), 0);
    PumpFor(300);
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED).size(), 2u);
}

// A slot number belongs to the device path: a newcomer never takes the number of a box that is
// away, and the box finds it again when it comes back and when the library starts again.
TEST_F(Lifecycle, ABoxKeepsItsSlotAcrossReplugAndRestart) {
    int first = LbSimPlugBox(1);
    int second = LbSimPlugBox(2);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    std::string firstPath = BoxPath(first);
    ASSERT_FALSE(firstPath.empty());
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 2));
    EXPECT_EQ(Values(LB_EVT_DEVICE_INSERTED), (std::vector<intptr_t>{1, 2}));

    ASSERT_EQ(LbSimUnplug(first), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    EXPECT_EQ(Values(LB_EVT_DEVICE_REMOVED), (std::vector<intptr_t>{1}));
    EXPECT_EQ(FindUsbDvice(1), 0);
    EXPECT_EQ(FindUsbDvice(0), 2);

    ASSERT_NE(LbSimPlugBox(3), 0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 3));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[2].value, 3);

    ASSERT_NE(ReplugBox(1, firstPath), 0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 4));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[3].value, 1);
    PumpFor(200);
    EXPECT_EQ(Events(LB_EVT_DEVICE_REMOVED).size(), 1u);

    // Restarted, the boxes come in enumeration (plug) order with the numbers they had.
    End();
    ClearEvents();
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 3));
    EXPECT_EQ(Values(LB_EVT_DEVICE_INSERTED), (std::vector<intptr_t>{2, 3, 1}));

    ASSERT_EQ(LbSimUnplug(second), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    EXPECT_EQ(Values(LB_EVT_DEVICE_REMOVED), (std::vector<intptr_t>{2}));
}

// Every plug is a device-change notice. Ten of them, 10 ms apart, are one burst: a single pair
// of detections after it, and every box announced once.
TEST_F(Lifecycle, TenDeviceChangesTenMillisecondsApartGiveTwoDetections) {
    size_t mark = TraceMark();
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntil([&] { return TraceLinesSince(mark, kDetectStart) == 1; }));
    PumpFor(50);

    mark = TraceMark();
    HostClock::time_point previous = HostClock::now();
    milliseconds longestGap(0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(LbSimPlugBox(1), 0);
        PumpFor(10);
        HostClock::time_point now = HostClock::now();
        longestGap = std::max(longestGap, std::chrono::duration_cast<milliseconds>(now - previous));
        previous = now;
    }
    int duringBurst = TraceLinesSince(mark, kDetectStart);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 10));
    PumpFor(600);
    if (longestGap >= milliseconds(45)) {
        GTEST_SKIP() << "the machine is too busy to keep the changes within the settle time";
    }
    EXPECT_EQ(duringBurst, 0);
    EXPECT_EQ(TraceLinesSince(mark, kDetectStart), 2);
    std::vector<intptr_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Values(LB_EVT_DEVICE_INSERTED), expected);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_REMOVED).empty());
}

// The stop waits for the transport (100 ms) and then a second; a stop of a library that is not
// claimed has nothing to wait for. The devices it tears down are not reported as removed.
TEST_F(Lifecycle, EndPausesOnlyWhenClaimedAndReportsNoRemovals) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(LbSimPlugBox(3), 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 2));

    HostClock::time_point before = HostClock::now();
    End();
    HostClock::duration claimed = HostClock::now() - before;
    EXPECT_GE(claimed, milliseconds(1100));
    EXPECT_EQ(GetDeviceId(), 0);
    EXPECT_EQ(FindUsbDvice(0), 0);

    before = HostClock::now();
    EndQKUsb();
    HostClock::duration unclaimed = HostClock::now() - before;
    EXPECT_LT(unclaimed, claimed);

    PumpFor(300);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_REMOVED).empty());
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED).size(), 2u);
}

// The events of a run go to the window that run was started with, also when an earlier run's
// window has gone.
TEST_F(Lifecycle, ARestartWithAnotherWindowSendsEveryEventThere) {
    LbWindow first = CreateHostWindow();
    ASSERT_NE(first, nullptr);
    int box = LbSimPlugBox(1);
    ASSERT_NE(box, 0);
    ASSERT_EQ(Start(first), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].window, first);
    End();
    ASSERT_EQ(LbDestroyWindow(first), 1);
    ClearEvents();

    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    ASSERT_EQ(LbSimWaitReading(box, 5000), 1);
    const unsigned char ringing[] = {0xFF, 0x01, 0xE5};
    ASSERT_GT(LbSimFeedBytes(box, ringing, 3, 0), 0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_RINGING, 1));
    ASSERT_EQ(LbSimUnplug(box), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    for (const HostEvent& event : AllEvents()) {
        EXPECT_EQ(event.window, host_) << "event " << event.code;
    }
}

// A host may stop the library on another thread (as an unload does) while the starting thread
// goes on pumping; the stop completes with its pauses and the library starts again afresh.
TEST_F(Lifecycle, EndOnAnotherThreadWhileThisOnePumpsThenStartAgain) {
    int box = LbSimPlugBox(2);
    ASSERT_NE(box, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));

    std::atomic<bool> ended{false};
    HostClock::time_point before = HostClock::now();
    HostClock::duration took{};
    std::thread stopper([&] {
        EndQKUsb();
        took = HostClock::now() - before;
        ended = true;
    });
    bool finished = PumpUntil([&] { return ended.load(); }, 10000);
    stopper.join();
    ASSERT_TRUE(finished);
    EXPECT_GE(took, milliseconds(1100));
    EXPECT_EQ(GetDeviceId(), 0);
    LbSimInfo info{};
    ASSERT_EQ(LbSimGetInfo(box, &info), 1);
    EXPECT_EQ(info.openHandles, 0);
    PumpFor(100);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_REMOVED).empty());

    ClearEvents();
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].value, 1);
    EXPECT_EQ(GetDeviceId(), 2);
}

// ---- The claim across processes --------------------------------------------------------

// A helper process with pipes on its standard input and output.
class Helper {
public:
    explicit Helper(const char* mode) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        char* argv[] = {const_cast<char*>(E2E_HOST_HELPER_PATH), const_cast<char*>(mode), nullptr};
        if (posix_spawn(&pid_, E2E_HOST_HELPER_PATH, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fromChild[0];
    }
    ~Helper() {
        if (input_ >= 0) {
            close(input_);
        }
        if (output_ >= 0) {
            close(output_);
        }
        if (pid_ > 0) {
            Wait();
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool Running() const { return pid_ > 0; }

    // The next line the helper writes, without its newline; empty at the end of its output.
    std::string ReadLine() {
        std::string line;
        char ch;
        while (read(output_, &ch, 1) == 1 && ch != '\n') {
            line += ch;
        }
        return line;
    }
    void Tell(const std::string& line) {
        std::string text = line + "\n";
        (void)!write(input_, text.data(), text.size());
    }
    void Kill() { kill(pid_, SIGKILL); }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

std::string TryInOtherProcess() {
    Helper helper("try");
    return helper.Running() ? helper.ReadLine() : "not started";
}

using ClaimAcrossProcesses = HostSession;

TEST_F(ClaimAcrossProcesses, ASecondProcessStartsOnlyOnceTheFirstHasEnded) {
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(TryInOtherProcess(), "init -1");
    End();
    EXPECT_EQ(TryInOtherProcess(), "init 1");

    // The other way round, ended by EndQKUsb...
    {
        Helper holder("hold");
        ASSERT_TRUE(holder.Running());
        ASSERT_EQ(holder.ReadLine(), "init 1");
        EXPECT_EQ(Start(), -1);
        holder.Tell("end");
        ASSERT_EQ(holder.ReadLine(), "ended");
        EXPECT_EQ(Start(), 1);
        End();
    }
    // ...and by a crash.
    Helper holder("hold");
    ASSERT_TRUE(holder.Running());
    ASSERT_EQ(holder.ReadLine(), "init 1");
    EXPECT_EQ(Start(), -1);
    holder.Kill();
    int status = holder.Wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Start(), 1);
}

}  // namespace
