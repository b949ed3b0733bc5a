// SPDX-License-Identifier: MIT
// Audio jobs against fake transfer entries: chunking, events 51 to 55, stops, and stuck threads.
#include "api/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "api/audio_job.h"
#include "api/library_state.h"
#include "api/stop_events.h"
#include "base/host_window.h"
#include "linebox.h"
#include "platform/platform.h"
#include "tests/support/capture_output.h"
#include "transport/transport_state.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

LbWindow const kHostWindow = reinterpret_cast<LbWindow>(0x7001);
LbHandle const kTransport = reinterpret_cast<LbHandle>(0x5001);

struct TransferCall {
    LbHandle handle;
    unsigned char* buffer;
    Bytes bytes;  // what the buffer held when the call came
    int length;
    int timeoutMs;
    int reserved;
    Clock::time_point when;
};

// A transfer entry whose answers the test scripts. It can hold a call until released.
class FakeSlot {
public:
    void Reset() {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.clear();
        answer_ = nullptr;
        holdCalls_ = false;
        held_ = 0;
    }
    // answer(call number, length) gives the result; it may also fill the buffer.
    void Answer(std::function<int(size_t, unsigned char*, int)> answer) {
        std::lock_guard<std::mutex> hold(lock_);
        answer_ = std::move(answer);
    }
    void HoldCalls(bool holdCalls) {
        std::lock_guard<std::mutex> hold(lock_);
        holdCalls_ = holdCalls;
        changed_.notify_all();
    }
    int Call(LbHandle handle, unsigned char* buffer, int length, int timeoutMs, int reserved) {
        std::unique_lock<std::mutex> hold(lock_);
        size_t number = calls_.size();
        calls_.push_back({handle, buffer, Bytes(buffer, buffer + length), length, timeoutMs,
                          reserved, Clock::now()});
        ++held_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !holdCalls_; });
        --held_;
        changed_.notify_all();
        return answer_ ? answer_(number, buffer, length) : length;
    }
    std::vector<TransferCall> Calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_.size();
    }
    bool WaitForHeldCall() {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_ > 0; });
    }
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10),
                                 [&] { return calls_.size() >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TransferCall> calls_;
    std::function<int(size_t, unsigned char*, int)> answer_;
    bool holdCalls_ = false;
    int held_ = 0;
};

FakeSlot g_replay;
FakeSlot g_record;

int LINEBOX_CALL FakeReplay(LbHandle h, unsigned char* b, int n, int t, int r) {
    return g_replay.Call(h, b, n, t, r);
}
int LINEBOX_CALL FakeRecord(LbHandle h, unsigned char* b, int n, int t, int r) {
    return g_record.Call(h, b, n, t, r);
}

template <typename Condition>
bool Eventually(Condition condition) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The library state of a started library (stop events and all) with fake entries 5 and 6.
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_replay.Reset();
        g_record.Reset();
        g_driverTable.usbReplay = FakeReplay;
        g_driverTable.usbRecord = FakeRecord;
        g_hostWindow.store(kHostWindow);
        g_libraryState.transportHandle.store(kTransport);
        UseStopEvents(true);
    }
    void TearDown() override {
        g_replay.HoldCalls(false);
        g_record.HoldCalls(false);
        QuietStopPlayback();
        QuietStopRecord();
        EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
        UseStopEvents(false);
        g_driverTable.usbReplay = nullptr;
        g_driverTable.usbRecord = nullptr;
        g_hostWindow.store(nullptr);
        g_libraryState.transportHandle.store(nullptr);
    }

    // With or without the library's named stop events, as before InitQKUsb; gone as EndQKUsb
    // closes them.
    void UseStopEvents(bool use) {
        CloseStopEvent(g_libraryState.replayStopEvent);
        CloseStopEvent(g_libraryState.recordStopEvent);
        if (use) {
            g_libraryState.replayStopEvent.store(PlatCreateEvent(nullptr));
            g_libraryState.recordStopEvent.store(PlatCreateEvent(nullptr));
        }
    }

    // The audio events posted so far, as (code, value).
    std::vector<std::pair<int, intptr_t>> Events() {
        std::vector<std::pair<int, intptr_t>> events;
        for (const auto& m : capture_.Posted()) {
            EXPECT_EQ(m.window, kHostWindow);
            EXPECT_EQ(m.message, static_cast<uint32_t>(LINEBOX_EVENT_MESSAGE));
            events.emplace_back(static_cast<int>(m.wParam), m.lParam);
        }
        return events;
    }
    int CountOf(int code) {
        int n = 0;
        for (auto [c, v] : Events()) {
            n += c == code ? 1 : 0;
        }
        return n;
    }
    bool WaitFor(int code) {
        return Eventually([&] { return CountOf(code) > 0; });
    }

    PlatformCapture capture_;
};

TEST(ReverseBits, MirrorsTheBitOrder) {
    struct {
        uint8_t in, out;
    } cases[] = {{0x01, 0x80}, {0xB4, 0x2D}, {0xFF, 0xFF}, {0x00, 0x00},
                 {0x0F, 0xF0}, {0x80, 0x01}, {0x12, 0x48}};
    for (auto c : cases) {
        EXPECT_EQ(ReverseBits(c.in), c.out) << int(c.in);
    }
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(ReverseBits(ReverseBits(static_cast<uint8_t>(v))), v);
    }
}

struct Chunk {
    int offset;
    int length;
    int timeoutMs;
};

TEST_F(AudioTest, PlaybackHandsOverChunksOf800) {
    struct {
        unsigned length;
        std::vector<Chunk> chunks;
    } cases[] = {
        {0, {}},
        {1, {{0, 1, 20}}},
        {800, {{0, 800, 16000}}},
        {1000, {{0, 800, 20000}, {800, 200, 4000}}},
        {1600, {{0, 800, 32000}, {800, 800, 32000}}},
        {2000, {{0, 800, 40000}, {800, 800, 40000}, {1600, 400, 8000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        capture_.Clear();
        g_replay.Reset();
        Bytes audio(c.length, 0x01);
        ASSERT_EQ(StartPlay(c.length, audio.data()), 1);
        ASSERT_TRUE(WaitFor(LB_EVT_PLAY_DONE));
        EXPECT_EQ(StopPlay(), 1);  // after the end: nothing more is posted

        auto calls = g_replay.Calls();
        ASSERT_EQ(calls.size(), c.chunks.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].handle, kTransport);
            EXPECT_EQ(calls[i].buffer - audio.data(), c.chunks[i].offset);
            EXPECT_EQ(calls[i].length, c.chunks[i].length);
            EXPECT_EQ(calls[i].timeoutMs, c.chunks[i].timeoutMs);
            EXPECT_EQ(calls[i].reserved, 0);
        }
        std::vector<std::pair<int, intptr_t>> expected = {{LB_EVT_PLAY_STARTED, c.length},
                                                          {LB_EVT_PLAY_DONE, c.length}};
        auto events = Events();
        std::sort(events.begin(), events.end());  // 51 and 52 come from different threads
        EXPECT_EQ(events, expected);
    }
}

TEST_F(AudioTest, PlayedTotalIsTheSumOfWhatTheSlotReported) {
    // A transport that moves nothing but answers 1, and one that reports failures.
    struct {
        const char* name;
        int answer;
        intptr_t total;
    } cases[] = {{"one per chunk", 1, 3}, {"failures", -1, -3}, {"nothing", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        g_replay.Reset();
        g_replay.Answer([&](size_t, unsigned char*, int) { return c.answer; });
        Bytes audio(2000);
        ASSERT_EQ(StartPlay(2000, audio.data()), 1);
        ASSERT_TRUE(WaitFor(LB_EVT_PLAY_DONE));
        for (auto [code, value] : Events()) {
            if (code == LB_EVT_PLAY_DONE) {
                EXPECT_EQ(value, c.total);
            }
        }
    }
}

TEST_F(AudioTest, PlaybackReversesTheHostBufferInPlace) {
    Bytes audio = {0x01, 0xB4, 0x0F};
    ASSERT_EQ(StartPlay(3, audio.data()), 1);
    ASSERT_TRUE(WaitFor(LB_EVT_PLAY_DONE));
    EXPECT_EQ(audio, (Bytes{0x80, 0x2D, 0xF0}));
    EXPECT_EQ(g_replay.Calls()[0].bytes, (Bytes{0x80, 0x2D, 0xF0}));

    // Played again, the bytes go out as the host first wrote them.
    ASSERT_EQ(StartPlay(3, audio.data()), 1);
    ASSERT_TRUE(g_replay.WaitForCalls(2));
    EXPECT_EQ(g_replay.Calls()[1].bytes, (Bytes{0x01, 0xB4, 0x0F}));
}

TEST_F(AudioTest, RefusesMissingBuffersAndStreams) {
    EXPECT_EQ(StartPlay(10, nullptr), 0);
    EXPECT_EQ(StartRecord(nullptr), 0);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(AudioJobsAlive(), 0);
}

TEST_F(AudioTest, JobsStartedBeforeTheTableIsBoundMoveNothing) {
    g_driverTable.usbReplay = nullptr;
    g_driverTable.usbRecord = nullptr;
    Bytes audio(1000);
    ASSERT_EQ(StartPlay(1000, audio.data()), 1);
    ASSERT_TRUE(WaitFor(LB_EVT_PLAY_DONE));
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    EXPECT_EQ(StopRecord(), 1);
    auto events = Events();
    std::sort(events.begin(), events.end());
    std::vector<std::pair<int, intptr_t>> expected = {{LB_EVT_PLAY_STARTED, 1000},
                                                      {LB_EVT_PLAY_DONE, 0},
                                                      {LB_EVT_RECORD_STARTED, 0},
                                                      {LB_EVT_RECORD_STOPPED, 0}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(stream.str(), "");
}

// Before a successful InitQKUsb there is no host window: the jobs' events go nowhere. A post
// to a null window would land in the posting thread's own queue on Windows.
TEST_F(AudioTest, JobsWithoutAHostWindowPostNothing) {
    g_hostWindow.store(nullptr);
    Bytes audio(1000);
    ASSERT_EQ(StartPlay(1000, audio.data()), 1);
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    EXPECT_EQ(StopPlay(), 1);
    EXPECT_EQ(StopRecord(), 1);
    ASSERT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
    EXPECT_TRUE(capture_.Posted().empty());
}

TEST_F(AudioTest, StopsWithoutAJobPostNothing) {
    EXPECT_EQ(StopPlay(), 1);
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_TRUE(Events().empty());
}

// A job started with and without the library's stop events ends on its stop within the grace
// and posts its own final code once.
TEST_F(AudioTest, StoppedPlaybackPostsOne53) {
    for (bool events : {true, false}) {
        SCOPED_TRACE(events ? "with stop events" : "without stop events");
        UseStopEvents(events);
        capture_.Clear();
        g_replay.Reset();
        g_replay.Answer([](size_t, unsigned char*, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return 800;
        });
        Bytes audio(800 * 5000);
        ASSERT_EQ(StartPlay(static_cast<unsigned>(audio.size()), audio.data()), 1);
        ASSERT_TRUE(g_replay.WaitForCalls(2));
        auto before = Clock::now();
        EXPECT_EQ(StopPlay(), 1);
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
        size_t calls = g_replay.CallCount();
        EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
        EXPECT_EQ(g_replay.CallCount(), calls);
        EXPECT_EQ(CountOf(LB_EVT_PLAY_STOPPED), 1);
        EXPECT_EQ(CountOf(LB_EVT_PLAY_DONE), 0);
        // The thread ends by itself; on a machine so loaded that it was still inside its
        // last call after the grace, the Stop posts for it without that call's bytes.
        for (auto [code, value] : Events()) {
            if (code == LB_EVT_PLAY_STOPPED) {
                EXPECT_TRUE(value == static_cast<intptr_t>(calls) * 800 ||
                            value == static_cast<intptr_t>(calls - 1) * 800)
                    << value;
            }
        }
    }
}

// A thread stuck in a transfer is abandoned, not killed: Stop posts its 53 and returns, and
// the thread, once its call comes back, posts nothing, calls nothing and frees its context.
TEST_F(AudioTest, StuckPlaybackIsAbandonedAndCleansUpAfterItself) {
    g_replay.HoldCalls(true);
    Bytes audio(1600);
    ASSERT_EQ(StartPlay(1600, audio.data()), 1);
    ASSERT_TRUE(g_replay.WaitForHeldCall());
    auto before = Clock::now();
    EXPECT_EQ(StopPlay(), 1);
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
    std::vector<std::pair<int, intptr_t>> expected = {{LB_EVT_PLAY_STARTED, 1600},
                                                      {LB_EVT_PLAY_STOPPED, 0}};
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(AudioJobsAlive(), 1);  // the stuck thread still holds its context

    g_replay.HoldCalls(false);
    EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
    EXPECT_EQ(g_replay.CallCount(), 1u);
    EXPECT_EQ(Events(), expected);
}

TEST_F(AudioTest, QuietStopOfAStuckThreadPostsNothing) {
    g_replay.HoldCalls(true);
    Bytes audio(800);
    ASSERT_EQ(StartPlay(800, audio.data()), 1);
    ASSERT_TRUE(g_replay.WaitForHeldCall());
    capture_.Clear();
    QuietStopPlayback();
    EXPECT_TRUE(Events().empty());
    g_replay.HoldCalls(false);
    EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
    EXPECT_TRUE(Events().empty());
}

// An output that counts a write of more than 8 bytes as failed, and throws on failure.
class FailingBuffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n > 8 ? 0 : n; }
};

TEST_F(AudioTest, RecordingWritesWhatTheSlotDelivered) {
    g_record.Answer([](size_t number, unsigned char* block, int length) {
        EXPECT_EQ(length, 64);
        switch (number) {
            case 0:
                block[0] = 'a', block[1] = 'b', block[2] = 'c';
                return 3;
            case 1:
                return -2;  // lowers the total, writes nothing
            case 2:
                for (int i = 0; i < 64; ++i) {
                    block[i] = 'x';
                }
                return 100;  // more than the block holds: the block is written once
            default:
                return 0;
        }
    });
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    ASSERT_TRUE(g_record.WaitForCalls(4));
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_EQ(stream.str(), "abc" + std::string(64, 'x'));
    auto calls = g_record.Calls();
    for (const auto& call : calls) {
        EXPECT_EQ(call.handle, kTransport);
        EXPECT_EQ(call.timeoutMs, 50);
        EXPECT_EQ(call.reserved, 0);
    }
    std::vector<std::pair<int, intptr_t>> expected = {{LB_EVT_RECORD_STARTED, 0},
                                                      {LB_EVT_RECORD_STOPPED, 3 - 2 + 64}};
    EXPECT_EQ(Events(), expected);
}

// With a transfer entry that moves nothing, the loop waits out the record time-out between
// calls instead of spinning, writes nothing, and still ends within the stop grace.
TEST_F(AudioTest, RecordingFromAnEmptyTransferWaitsAndWritesNothing) {
    for (bool events : {true, false}) {
        SCOPED_TRACE(events ? "with stop events" : "without stop events");
        UseStopEvents(events);
        capture_.Clear();
        g_record.Reset();
        g_record.Answer([](size_t, unsigned char*, int) { return 0; });
        std::stringstream stream;
        ASSERT_EQ(StartRecord(&stream), 1);
        ASSERT_TRUE(g_record.WaitForCalls(4));
        EXPECT_EQ(StopRecord(), 1);
        EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
        EXPECT_EQ(stream.str(), "");
        auto calls = g_record.Calls();
        for (size_t i = 1; i < calls.size(); ++i) {
            EXPECT_GE(calls[i].when - calls[i - 1].when, std::chrono::milliseconds(45));
        }
        std::vector<std::pair<int, intptr_t>> expected = {{LB_EVT_RECORD_STARTED, 0},
                                                          {LB_EVT_RECORD_STOPPED, 0}};
        EXPECT_EQ(Events(), expected);
    }
}

TEST_F(AudioTest, StuckRecordingIsAbandonedAndNeverWritesLate) {
    g_record.Answer([](size_t number, unsigned char* block, int) {
        block[0] = 'r';
        return number == 0 ? 1 : 64;
    });
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    ASSERT_TRUE(g_record.WaitForCalls(1));
    g_record.HoldCalls(true);
    ASSERT_TRUE(g_record.WaitForHeldCall());
    size_t callsBefore = g_record.CallCount();
    EXPECT_EQ(StopRecord(), 1);
    std::string written = stream.str();
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, LB_EVT_RECORD_STOPPED);
    EXPECT_EQ(events[1].second,
              1 + static_cast<intptr_t>(callsBefore - 2) * 64);  // the held call adds nothing

    g_record.HoldCalls(false);
    EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
    EXPECT_EQ(stream.str(), written);
    EXPECT_EQ(g_record.CallCount(), callsBefore);
    EXPECT_EQ(Events().size(), 2u);
}

TEST_F(AudioTest, StartRecordWhileRecordingEndsTheOldJobFirst) {
    g_record.Answer([](size_t, unsigned char*, int) { return 0; });
    std::stringstream first, second;
    ASSERT_EQ(StartRecord(&first), 1);
    ASSERT_TRUE(g_record.WaitForCalls(1));
    ASSERT_EQ(StartRecord(&second), 1);
    EXPECT_EQ(StopRecord(), 1);
    // The old thread posts its own 55 before the new job's 54. Only a thread that was still
    // inside its transfer after the grace (a heavily loaded machine) is abandoned silently.
    using Events_ = std::vector<std::pair<int, intptr_t>>;
    Events_ endedByItself = {{LB_EVT_RECORD_STARTED, 0},
                             {LB_EVT_RECORD_STOPPED, 0},
                             {LB_EVT_RECORD_STARTED, 0},
                             {LB_EVT_RECORD_STOPPED, 0}};
    Events_ abandoned = {
        {LB_EVT_RECORD_STARTED, 0}, {LB_EVT_RECORD_STARTED, 0}, {LB_EVT_RECORD_STOPPED, 0}};
    Events_ events = Events();
    EXPECT_TRUE(events == endedByItself || events == abandoned);
}

TEST_F(AudioTest, StreamThatThrowsDoesNotEndTheProgram) {
    g_record.Answer([](size_t, unsigned char*, int) { return 64; });
    FailingBuffer failing;
    std::iostream stream(&failing);
    stream.exceptions(std::ios::badbit | std::ios::failbit);
    ASSERT_EQ(StartRecord(&stream), 1);
    ASSERT_TRUE(g_record.WaitForCalls(3));
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_EQ(CountOf(LB_EVT_RECORD_STOPPED), 1);
}

TEST_F(AudioTest, PlaybackAndRecordingRunTogether) {
    g_record.Answer([](size_t, unsigned char*, int) { return 0; });
    g_replay.HoldCalls(true);
    std::stringstream stream;
    Bytes audio(900);
    ASSERT_EQ(StartRecord(&stream), 1);
    ASSERT_EQ(StartPlay(900, audio.data()), 1);
    ASSERT_TRUE(g_replay.WaitForHeldCall());
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_EQ(CountOf(LB_EVT_RECORD_STOPPED), 1);
    g_replay.HoldCalls(false);
    ASSERT_TRUE(WaitFor(LB_EVT_PLAY_DONE));
    EXPECT_EQ(g_replay.CallCount(), 2u);
}

// Host threads starting jobs of one direction at the same time: each start ends the job it
// replaces, so one job is left, and the Stop ends it.
TEST_F(AudioTest, StartsOnSeveralThreadsAtOnceLeaveOneJobToStop) {
    g_record.Answer([](size_t, unsigned char*, int) { return 0; });
    constexpr int kThreads = 6;
    constexpr int kStartsEach = 8;
    std::vector<std::stringstream> streams(kThreads);
    // A buffer for every start: a replaced job may still be reading its own.
    std::vector<Bytes> buffers(kThreads * kStartsEach, Bytes(1600));
    g_replay.HoldCalls(true);  // playback stays inside its first chunk until stopped
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kStartsEach; ++i) {
                EXPECT_EQ(StartRecord(&streams[static_cast<size_t>(t)]), 1);
                auto& buffer = buffers[static_cast<size_t>(t * kStartsEach + i)];
                EXPECT_EQ(StartPlay(1600, buffer.data()), 1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_EQ(StopPlay(), 1);
    g_replay.HoldCalls(false);
    EXPECT_TRUE(Eventually([] { return AudioJobsAlive() == 0; }));
}

}  // namespace
