// SPDX-License-Identifier: MIT
// The read routines: what they hand out of the receive queue, their queue limits and traces,
// and how long they poll.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/report_fixture.h"
#include "trace/trace.h"
#include "transport/report_routines.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

class ReadRoutineTest : public ReportTest {
protected:
    static void Queue(DeviceRecord* record, const Bytes& bytes) {
        ASSERT_EQ(PostToQunue(record->receiveQueue, bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    // A poll that misses its end would go on for good; a queued byte releases it so that the
    // test can fail instead of hanging. True when the poll ended by itself.
    static bool EndedOrReleased(const std::atomic<int>& result, DeviceRecord* record) {
        bool ended = WaitFor([&] { return result.load() != -1; });
        if (!ended) {
            const unsigned char byte = 0;
            PostToQunue(record->receiveQueue, &byte, 1);
        }
        return ended;
    }
    static Bytes Numbered(int count) {
        Bytes bytes;
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<unsigned char>(0x10 + i));
        }
        return bytes;
    }
};

struct RoutineCase {
    int model;
    DeviceReadRoutine routine;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RoutineCase& c, std::ostream* os) {
    *os << "model " << c.model;
}

class EveryReadRoutineTest : public ReadRoutineTest,
                             public ::testing::WithParamInterface<RoutineCase> {};

TEST_P(EveryReadRoutineTest, HandsOutAtMostTheCapacityAndKeepsTheRest) {
    SimBox& box = AddBox(GetParam().model, 1);
    Queue(box.record, Numbered(5));
    unsigned char buffer[8] = {};
    EXPECT_EQ(GetParam().routine(1, buffer, 3, 100), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x10, 0x11, 0x12}));
    EXPECT_EQ(GetQunueUsed(box.record->receiveQueue), 2);
    EXPECT_EQ(GetParam().routine(-3, buffer, 8, 100), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x13, 0x14}));
}

TEST_P(EveryReadRoutineTest, EmptyQueueReturnsNothingAfterOnePollStep) {
    AddBox(GetParam().model, 1);
    unsigned char buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(GetParam().routine(1, buffer, 8, 100), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10));
}

TEST_P(EveryReadRoutineTest, MissingDeviceSleepsTheWholeTimeout) {
    unsigned char buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(GetParam().routine(7, buffer, 8, 60), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(GetParam().routine(-1, buffer, 8, -5), 0);  // negative: no sleep, no device
}

// Time-outs below one poll step, 0 and negative ones included: with nothing queued the read
// ends by itself (a time-out of 0 or less after one look, a positive one after its poll step,
// as a longer one does), and bytes queued are handed out.
TEST_P(EveryReadRoutineTest, ShortTimeoutsReturnWithNothingQueuedAndHandOutWhatIsQueued) {
    SimBox& box = AddBox(GetParam().model, 1);
    for (int timeoutMs : {0, -1, INT32_MIN, 1, 5, 9}) {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs));
        std::atomic<int> result{-1};
        unsigned char buffer[8] = {};
        auto start = Clock::now();
        std::thread reader([&] { result = GetParam().routine(1, buffer, 8, timeoutMs); });
        EXPECT_TRUE(EndedOrReleased(result, box.record));
        reader.join();
        EXPECT_EQ(result.load(), 0);
        if (timeoutMs > 0) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10));
        }

        Queue(box.record, {0x41, 0x42});
        EXPECT_EQ(GetParam().routine(1, buffer, 8, timeoutMs), 2);
        EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x41, 0x42}));
    }
}

// A read that is in its poll step when its device goes away ends and lets the teardown go on.
TEST_P(EveryReadRoutineTest, ShortTimeoutPollEndsWhenTheDeviceIsRemoved) {
    SimBox& box = AddBox(GetParam().model, 1);
    std::atomic<int> result{-1};
    unsigned char buffer[8];
    std::thread reader([&] { result = GetParam().routine(1, buffer, 8, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Unregister(box);
    EXPECT_TRUE(EndedOrReleased(result, box.record));
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(box.record->references.load(), 0);
}

TEST_P(EveryReadRoutineTest, ShortTimeoutPollEndsWhenTheDeviceIsStopping) {
    SimBox& box = AddBox(GetParam().model, 1);
    std::atomic<int> result{-1};
    unsigned char buffer[8];
    std::thread reader([&] { result = GetParam().routine(-3, buffer, 8, 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PlatSetEvent(box.record->deviceStopEvent);
    EXPECT_TRUE(EndedOrReleased(result, box.record));
    reader.join();
    EXPECT_EQ(result.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryReadRoutineTest,
                         ::testing::Values(RoutineCase{1, ReadRoutineModel1And4},
                                           RoutineCase{2, ReadRoutineModel2},
                                           RoutineCase{3, ReadRoutineModel3},
                                           RoutineCase{4, ReadRoutineModel1And4}),
                         [](const ::testing::TestParamInfo<RoutineCase>& info) {
                             return "Model" + std::to_string(info.param.model);
                         });

TEST_F(ReadRoutineTest, Model2EmptiesAnOverlongQueueAndHandsOutNothing) {
    SimBox& box = AddBox(2, 1);
    Queue(box.record, Numbered(40));
    unsigned char buffer[64];
    EXPECT_EQ(ReadRoutineModel2(1, buffer, 64, 100), 0);
    EXPECT_EQ(GetQunueUsed(box.record->receiveQueue), 0);
    EXPECT_EQ(DebugCount("Package too long, 40 (max 40)Bytes\n\n"), 1);
    // 32 bytes are still a package.
    Queue(box.record, Numbered(32));
    EXPECT_EQ(ReadRoutineModel2(1, buffer, 64, 100), 32);
    EXPECT_EQ(DebugCount("Package too long, 32"), 0);
}

TEST_F(ReadRoutineTest, Model2TraceShowsTheIndexAsPassedOnlyWhenEnabled) {
    SimBox& box = AddBox(2, 1);
    unsigned char buffer[8];
    Queue(box.record, {0x41, 0x0A});
    EXPECT_EQ(ReadRoutineModel2(1, buffer, 8, 100), 2);
    EXPECT_EQ(DebugCount("R:["), 0);

    SetTraceEnabled(1);
    Queue(box.record, {0x41, 0x0A});
    EXPECT_EQ(ReadRoutineModel2(1, buffer, 8, 100), 2);
    Queue(box.record, {0x05});
    EXPECT_EQ(ReadRoutineModel2(-3, buffer, 8, 100), 1);
    EXPECT_EQ(ReadRoutineModel2(-3, buffer, 8, 100), 0);  // nothing handed out: no line
    EXPECT_EQ(DebugCount("R:[01]\t41,0A,\n\n"), 1);
    EXPECT_EQ(DebugCount("R:[FFFFFFFD]\t05,\n\n"), 1);
    EXPECT_EQ(DebugCount("R:["), 2);
}

TEST_F(ReadRoutineTest, Model3TracesAQueueOfMoreThanOneReport) {
    SimBox& box = AddBox(3, 1);
    Queue(box.record, Numbered(5));
    unsigned char buffer[8];
    EXPECT_EQ(ReadRoutineModel3(1, buffer, 3, 100), 3);
    EXPECT_EQ(DebugCount("wrong len 5\n\n"), 1);
    EXPECT_EQ(ReadRoutineModel3(1, buffer, 3, 100), 2);
    EXPECT_EQ(DebugCount("wrong len"), 1);
}

TEST_F(ReadRoutineTest, NullBufferOrNoCapacityTakesNothing) {
    SimBox& box = AddBox(1, 1);
    Queue(box.record, {0x41});
    unsigned char buffer[4];
    EXPECT_EQ(ReadRoutineModel1And4(1, nullptr, 4, 100), 0);
    EXPECT_EQ(ReadRoutineModel1And4(1, buffer, 0, 100), 0);
    EXPECT_EQ(ReadRoutineModel1And4(1, buffer, -4, 100), 0);
    EXPECT_EQ(GetQunueUsed(box.record->receiveQueue), 1);
}

TEST(BusyWaitTest, WaitsAtLeastTheTimeAskedAndReturnsAtOnceForNothing) {
    BusyWaitMicroseconds(0);
    BusyWaitMicroseconds(-1000);
    for (int64_t us : {1000, 15000}) {
        auto start = Clock::now();
        BusyWaitMicroseconds(us);
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(us));
    }
}

}  // namespace
