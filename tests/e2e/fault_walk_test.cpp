// SPDX-License-Identifier: MIT
// Walks a failure through every creation of a piece of work, as SQLite's tests walk a failing
// allocation: for N = 1, 2, ... the N-th failure point of making an event, thread, transfer,
// wait set or slot-store write fails, until a run passes fewer than N. Each run must leave nothing
// behind (handles, threads, audio jobs; the ASan build checks memory too) and the library must go
// on: a box that could not be opened opens on a later detection, EndQKUsb ends cleanly, and the
// next start or job works.
#include <dirent.h>

#include <functional>
#include <sstream>
#include <vector>

#include "api/audio_job.h"
#include "platform/device_change.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "tests/e2e/host_session.h"

namespace {

// No piece of work here makes anywhere near this many; a walk that gets this far is stuck.
constexpr int kWalkLimit = 200;

// Written as each device detection begins.
const char kDetectionLine[] = "---- usb detect start!\n";

int LiveThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

struct Resources {
    int handles;
    int threads;
    int jobs;
};

Resources Now() {
    return {PosixHandlesInUse(), LiveThreads(), AudioJobsAlive()};
}

class FaultWalk : public HostSession {
protected:
    void SetUp() override {
        HostSession::SetUp();
        // A sanitizer starts a helper thread of its own at the process's first thread; one
        // thread made and ended here puts it in every baseline.
        PlatHandle thread = PlatCreateThread([](void*) { return 0; }, nullptr, 0, false);
        ASSERT_NE(thread, nullptr);
        PlatJoinThread(thread, PLAT_INFINITE);
        PlatCloseHandle(thread);
    }
    void TearDown() override {
        PlatFaultDisarm();
        HostSession::TearDown();
    }

    // Pumps until what is in use is back to the baseline; a thread that was let go may take a
    // moment to end. Reports what is left when it does not come back.
    void ExpectNothingLeft(const Resources& baseline) {
        bool back = PumpUntil(
            [&] {
                Resources now = Now();
                return now.handles == baseline.handles && now.threads == baseline.threads &&
                       now.jobs == 0;
            },
            5000);
        if (!back) {
            Resources now = Now();
            ADD_FAILURE() << "left behind: " << now.handles - baseline.handles << " handles, "
                          << now.threads - baseline.threads << " threads, " << now.jobs
                          << " audio jobs";
        }
    }

    // Runs `work` with the N-th failure point failing for N = 1, 2, ... until a run passes
    // fewer than N; `check` follows each run, with the failure disarmed. The number of runs
    // that had a failure injected.
    int Walk(const std::function<void()>& work, const std::function<void()>& check) {
        int n = 1;
        for (; n < kWalkLimit; ++n) {
            SCOPED_TRACE(testing::Message() << "point " << n << " fails");
            ClearEvents();
            PlatFaultArm(n, PLAT_FAULT_ALL);
            work();
            bool fired = PlatFaultFired();
            PlatFaultDisarm();
            check();
            if (!fired || HasFatalFailure()) {
                break;
            }
        }
        EXPECT_LT(n, kWalkLimit);
        return n - 1;
    }
};

// Each kind fails its own creation, once: a creation that did not ask would make every walk
// below pass without ever failing it.
TEST_F(FaultWalk, EachKindFailsItsCreationOnce) {
    PlatSlotStore store = PlatOpenSlotStore();
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* name;
        uint32_t kind;
        int points;                    // where making one can fail
        std::function<bool()> create;  // true when made; whatever was made is released
    };
    const Case cases[] = {
        {"event", PLAT_FAULT_EVENT, 2,
         [] {
             PlatHandle event = PlatCreateEvent(nullptr);
             return event != nullptr && PlatCloseHandle(event);
         }},
        {"thread", PLAT_FAULT_THREAD, 2,
         [] {
             PlatHandle thread = PlatCreateThread([](void*) { return 0; }, nullptr, 0, false);
             return thread != nullptr && PlatJoinThread(thread, PLAT_INFINITE) &&
                    PlatCloseHandle(thread);
         }},
        {"transfer", PLAT_FAULT_TRANSFER, 1,
         [] {
             PlatTransfer* transfer = PlatCreateTransfer();
             PlatDestroyTransfer(transfer);
             return transfer != nullptr;
         }},
        {"wait set", PLAT_FAULT_WAIT_SET, 1,
         [] {
             PlatHandle event = PlatCreateEvent(nullptr);
             PlatWaitSet set = PlatCreateWaitSet(&event, 1);
             PlatDestroyWaitSet(set);
             PlatCloseHandle(event);
             return set != nullptr;
         }},
        {"slot-store write", PLAT_FAULT_SLOT_STORE_WRITE, 1,
         [store] { return PlatSlotStoreSetDword(store, "box", 1); }},
    };
    Resources baseline = Now();
    for (const Case& c : cases) {
        for (int point = 1; point <= c.points; ++point) {
            SCOPED_TRACE(testing::Message() << c.name << ", point " << point);
            // Any point fails the creation; the failure comes once.
            PlatFaultArm(point, c.kind);
            EXPECT_FALSE(c.create());
            EXPECT_TRUE(PlatFaultFired());
            EXPECT_TRUE(c.create());
            PlatFaultDisarm();
        }
    }
    ExpectNothingLeft(baseline);
    PlatCloseSlotStore(store);
}

// InitQKUsb with a box present, through its first detection, and EndQKUsb. A start that hit
// the failure may be refused (0, the claim held until EndQKUsb); one that was not refused
// opens the box, at once or on a later detection.
TEST_F(FaultWalk, StartingWithABox) {
    int box = LbSimPlugBox(1);
    ASSERT_NE(box, 0);
    Resources baseline = Now();
    int started = 0;
    bool opened = false;
    int failed = Walk(
        [&] {
            const size_t mark = TraceMark();
            started = Start();
            if (started != 1) {
                return;
            }
            // The first detection runs on this thread, inside one dispatch: once its line is
            // in the trace it is over, and its event 1, if any, has been dispatched with it.
            PumpUntil([&] {
                return !Events(LB_EVT_DEVICE_INSERTED).empty() ||
                       TraceLinesSince(mark, kDetectionLine) > 0;
            });
            if (Events(LB_EVT_DEVICE_INSERTED).empty()) {
                // Left unopened by the failure: the next change of devices tries it again.
                PlatBroadcastDeviceChange();
            }
            // Reading means the reader has made all it needs.
            opened = PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1) && LbSimWaitReading(box, 2000) == 1;
        },
        [&] {
            EXPECT_TRUE(started == 1 || started == 0) << started;
            if (started == 1) {
                EXPECT_TRUE(opened);
                EXPECT_EQ(FindUsbDvice(0), 1);
            }
            End();
            ExpectNothingLeft(baseline);
        });
    EXPECT_GT(failed, 0);

    // Unarmed, it all works as before.
    ClearEvents();
    ASSERT_EQ(Start(), 1);
    EXPECT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    End();
    ExpectNothingLeft(baseline);
}

// A box of each model plugged into a started library and unplugged again. Opening it may
// fail once; the detection that follows every change opens it then.
TEST_F(FaultWalk, PluggingABoxOfEachModel) {
    ASSERT_EQ(Start(), 1);
    PumpFor(300);  // past the first detection
    Resources baseline = Now();
    for (int model = 1; model <= 4; ++model) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        int box = 0;
        bool opened = false;
        int failed = Walk(
            [&] {
                box = LbSimPlugBox(model);
                // Opened at the first detection after the change, or at the second when the
                // first failed; reading means the reader has made all it needs.
                opened = box != 0 && PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1) &&
                         LbSimWaitReading(box, 2000) == 1;
            },
            [&] {
                ASSERT_NE(box, 0);
                EXPECT_TRUE(opened);
                EXPECT_EQ(GetDeviceId(), model);
                ASSERT_EQ(LbSimUnplug(box), 1);
                EXPECT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
                EXPECT_EQ(GetDeviceId(), 0);
                ExpectNothingLeft(baseline);
            });
        EXPECT_GT(failed, 0);
    }
}

// Playing and recording on an open box, each started and stopped. A job that could not be
// made is refused (0, with no event); one that started ends with its event.
TEST_F(FaultWalk, StartingAndStoppingAudioJobs) {
    ASSERT_NE(LbSimPlugBox(2), 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    Resources baseline = Now();
    std::vector<unsigned char> audio(2000);
    int played = 0;
    int recorded = 0;
    std::stringstream stream;
    int failed = Walk(
        [&] {
            played = StartPlay(static_cast<unsigned>(audio.size()), audio.data());
            recorded = StartRecord(&stream);
            PumpFor(20);
            StopPlay();
            StopRecord();
        },
        [&] {
            EXPECT_TRUE(PumpUntil([] { return AudioJobsAlive() == 0; }));
            PumpFor(20);
            size_t playStarted = Events(LB_EVT_PLAY_STARTED).size();
            size_t playEnded = Events(LB_EVT_PLAY_DONE).size() + Events(LB_EVT_PLAY_STOPPED).size();
            EXPECT_EQ(playStarted, played == 1 ? 1u : 0u);
            EXPECT_EQ(playEnded, played == 1 ? 1u : 0u);
            EXPECT_EQ(Events(LB_EVT_RECORD_STARTED).size(), recorded == 1 ? 1u : 0u);
            EXPECT_EQ(Events(LB_EVT_RECORD_STOPPED).size(), recorded == 1 ? 1u : 0u);
            ExpectNothingLeft(baseline);
        });
    EXPECT_GT(failed, 0);

    // The next jobs run to their end.
    ClearEvents();
    ASSERT_EQ(StartPlay(static_cast<unsigned>(audio.size()), audio.data()), 1);
    EXPECT_TRUE(PumpUntilEvents(LB_EVT_PLAY_DONE, 1));
    EXPECT_EQ(StopPlay(), 1);
    ASSERT_EQ(StartRecord(&stream), 1);
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_TRUE(PumpUntilEvents(LB_EVT_RECORD_STOPPED, 1));
    ExpectNothingLeft(baseline);
}

}  // namespace
