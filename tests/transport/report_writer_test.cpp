// SPDX-License-Identifier: MIT
// The write routines: each model's output layout, its pacing (checked as lower bounds between
// the box's report time stamps), the model-2 acknowledge, retry and time-out rules, and the model-4
// frame segmentation.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/report_fixture.h"
#include "trace/trace.h"
#include "transport/models/model2.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int64_t kMs = 1000;  // microseconds

class WriterTest : public ReportTest {
protected:
    static int Write(DeviceWriteRoutine routine, int index, const Bytes& bytes) {
        return routine(index, bytes.data(), static_cast<int>(bytes.size()));
    }
    static Bytes Sequence(int first, int count) {
        Bytes bytes;
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<unsigned char>(first + i));
        }
        return bytes;
    }
    // A write that misses its stop would hang for good; unplugging the box releases it so
    // that the test can fail instead of hanging. True when the write ended by itself.
    static bool EndedOrReleased(const std::atomic<int>& result, const SimBox& box) {
        bool ended = WaitFor([&] { return result.load() != -1; });
        if (!ended) {
            LbSimUnplug(box.simId);
        }
        return ended;
    }
    static std::vector<Bytes> Layouts(const std::vector<LbSimOutputReport>& reports) {
        std::vector<Bytes> layouts;
        for (const auto& report : reports) {
            layouts.push_back(ReportBytes(report));
        }
        return layouts;
    }
};

// ---- Layouts -------------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    int model;
    DeviceWriteRoutine routine;
    Bytes written;
    std::vector<Bytes> reports;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterLayoutTest : public WriterTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WriterLayoutTest, CutsTheBytesIntoReportsOfTheModel) {
    const LayoutCase& c = GetParam();
    SimBox& box = AddBox(c.model, 1);
    EXPECT_EQ(Write(c.routine, 1, c.written), static_cast<int>(c.written.size()));
    auto reports = Output(box);
    EXPECT_EQ(Layouts(reports), c.reports);
    for (const auto& report : reports) {
        EXPECT_EQ(report.result, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, WriterLayoutTest,
    ::testing::Values(
        LayoutCase{"Model1TenBytes",
                   1,
                   WriteRoutineModel1,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                   {{0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}, {0x00, 0x03, 8, 9, 10, 5, 6, 7, 8}}},
        LayoutCase{"Model2ThreeBytes",
                   2,
                   WriteRoutineModel2,
                   {0x41, 0x42, 0x43},
                   {{0x03, 0x03, 0x41, 0x42, 0x43, 5, 6, 7}}},
        LayoutCase{"Model3TwoBytes",
                   3,
                   WriteRoutineModel3,
                   {0x41, 0x42},
                   {{0x00, 0x80, 0x41, 0x42, 0xFF}}},
        LayoutCase{"Model3SevenBytes",
                   3,
                   WriteRoutineModel3,
                   {1, 2, 3, 4, 5, 6, 7},
                   {{0x00, 0x80, 1, 2, 3}, {0x00, 0x80, 4, 5, 6}, {0x00, 0x80, 7, 0xFF, 0xFF}}},
        LayoutCase{"Model4TwoFrames",
                   4,
                   WriteRoutineModel4,
                   {0xFF, 0x03, 0x10, 0x20, 0x30, 0xFF, 0x02, 0x11, 0x22},
                   {{0x04, 0x05, 0xFF, 0x03, 0x10, 0x20, 0x30, 0xFF, 0xFF},
                    {0x04, 0x04, 0xFF, 0x02, 0x11, 0x22, 0xFF, 0xFF, 0xFF}}},
        LayoutCase{"Model4NoFrame",
                   4,
                   WriteRoutineModel4,
                   {1, 2, 3, 4, 5, 6, 7, 8},
                   {{0x04, 0x06, 1, 2, 3, 4, 5, 6, 0xFF},
                    {0x04, 0x02, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(WriterTest, NoDeviceWritesNothing) {
    for (DeviceWriteRoutine routine :
         {WriteRoutineModel1, WriteRoutineModel2, WriteRoutineModel3, WriteRoutineModel4}) {
        EXPECT_EQ(Write(routine, 9, {1, 2, 3}), 0);
        EXPECT_EQ(Write(routine, -3, {1, 2, 3}), 0);
    }
}

TEST_F(WriterTest, NullDataOrNegativeLengthWritesNothing) {
    SimBox& box = AddBox(1, 1);
    EXPECT_EQ(WriteRoutineModel1(1, nullptr, 5), 0);
    const unsigned char bytes[2] = {1, 2};
    EXPECT_EQ(WriteRoutineModel1(1, bytes, -2), 0);
    EXPECT_TRUE(Output(box).empty());
}

// A profile whose reports would not fit the writer's buffer, or would carry no caller bytes,
// must write nothing rather than overrun the report.
TEST_F(WriterTest, ProfileWhoseReportsCannotBeBuiltWritesNothing) {
    struct Broken {
        const char* what;
        uint32_t outputReportSize;
        uint32_t bytesPerReport;
    };
    for (const Broken& b :
         {Broken{"report too long", kLargestReportSize + 1, 7},
          Broken{"bytes beyond the report", 9, 8}, Broken{"no bytes per report", 9, 0}}) {
        SCOPED_TRACE(b.what);
        for (int model = 1; model <= 4; ++model) {
            SCOPED_TRACE(model);
            SimBox& box = AddBox(model, model);
            // A copy of the device's driver, with the broken packing.
            ModelDriver broken = *box.record->profile.driver;
            broken.bytesPerReport = b.bytesPerReport;
            box.record->profile.driver = &broken;
            box.record->profile.outputReportSize = b.outputReportSize;
            EXPECT_EQ(Write(box.record->profile.writeRoutine, model, {0xFF, 0x01, 0x33}), 0);
            EXPECT_TRUE(Output(box).empty());
            box.record->profile = ReportProfile(model);
            Unregister(box);
        }
    }
}

// ---- Traces of the written bytes -------------------------------------------------------------

TEST_F(WriterTest, Model1AndModel3TraceTheCallerBytes) {
    AddBox(1, 1);
    AddBox(3, 2);
    EXPECT_EQ(Write(WriteRoutineModel1, 1, {0x41, 0x0A}), 2);
    EXPECT_EQ(Write(WriteRoutineModel3, 2, {0xFF}), 1);
    EXPECT_EQ(DebugCount("USB-W: 41 0A\n"), 1);
    EXPECT_EQ(DebugCount("USB-W: FF\n"), 1);
}

// The line holds 82 bytes; a longer write shows its first 82 and a marker, never more.
TEST_F(WriterTest, LongWriteTraceIsCutWithAMarker) {
    AddBox(1, 1);
    Bytes bytes(200, 0xAB);
    EXPECT_EQ(Write(WriteRoutineModel1, 1, Bytes(82, 0xAB)), 82);
    EXPECT_EQ(Write(WriteRoutineModel1, 1, bytes), 200);
    auto lines = capture_->DebugLines();
    std::string full = "USB-W:";
    for (int i = 0; i < 82; ++i) {
        full += " AB";
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], full + "\n");
    EXPECT_EQ(lines[1], full + " ...\n");
}

TEST_F(WriterTest, Model2TraceNeedsTheTraceFlag) {
    AddBox(2, 1);
    EXPECT_EQ(Write(WriteRoutineModel2, -3, {0x41}), 1);
    EXPECT_EQ(DebugCount("T:["), 0);
    SetTraceEnabled(1);
    EXPECT_EQ(Write(WriteRoutineModel2, -3, {0x41, 0x0B}), 2);
    EXPECT_EQ(DebugCount("T:[FD]\t41,0B,\n\n"), 1);
}

TEST_F(WriterTest, Model4TracesEachSegmentWithItsTag) {
    AddBox(4, 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0xFF, 0x01, 0x33}), 3);
    EXPECT_TRUE(DebugContains("[1000000-write_device.381]: va8258: FF 01 33\n\n"));
}

TEST_F(WriterTest, Model4LongSegmentTraceIsCutWithAMarker) {
    SimBox& box = AddBox(4, 1);
    Bytes bytes(300, 0x11);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, bytes), 300);
    EXPECT_EQ(Output(box).size(), 50u);
    std::string shown = "va8258:";
    for (int i = 0; i < 253; ++i) {
        shown += " 11";
    }
    EXPECT_TRUE(DebugContains(shown + " ...\n\n"));
    EXPECT_FALSE(DebugContains(shown + " 11"));
}

// ---- Pacing ------------------------------------------------------------------------------------

TEST_F(WriterTest, Model1BusyWaitsBeforeEverySecondReport) {
    SimBox& box = AddBox(1, 1);
    EXPECT_EQ(Write(WriteRoutineModel1, 1, Sequence(1, 28)), 28);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_GE(GapUs(reports[0], reports[1]), 15 * kMs);
    EXPECT_GE(GapUs(reports[2], reports[3]), 15 * kMs);
}

TEST_F(WriterTest, Model2WriteSoonAfterAnotherSleepsFiftyMilliseconds) {
    SimBox& box = AddBox(2, 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, {0x41, 0x42, 0x43}), 3);
    // Left pending after the last report.
    EXPECT_EQ(box.record->model2.acknowledgePending.load(), 1u);
    capture_->AdvanceTick(10);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, {0x44}), 1);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_GE(GapUs(reports[0], reports[1]), 50 * kMs);
}

// The pacing a model keeps from one write to the next holds for all its boxes alike: a write
// to a second box of the model waits for the first box's as a write to the same box would.
TEST_F(WriterTest, ModelWidePacingHoldsAcrossTheBoxesOfTheModel) {
    struct Shared {
        int model;
        DeviceWriteRoutine routine;
        int64_t gapUs;
    };
    for (const Shared& c :
         {Shared{2, WriteRoutineModel2, 50 * kMs}, Shared{4, WriteRoutineModel4, 100 * kMs}}) {
        SCOPED_TRACE(c.model);
        SimBox& first = AddBox(c.model, 2 * c.model - 1);
        SimBox& second = AddBox(c.model, 2 * c.model);
        EXPECT_EQ(Write(c.routine, first.slot, {0x41}), 1);
        EXPECT_EQ(Write(c.routine, second.slot, {0x42}), 1);
        auto earlier = Output(first);
        auto later = Output(second);
        ASSERT_EQ(earlier.size(), 1u);
        ASSERT_EQ(later.size(), 1u);
        EXPECT_GE(GapUs(earlier[0], later[0]), c.gapUs);
        Unregister(first);
        Unregister(second);
    }
}

TEST_F(WriterTest, Model2WaitsForTheAcknowledgementBetweenReports) {
    SimBox& box = AddBox(2, 1);
    StartReader(box);
    ASSERT_EQ(LbSimSetAckMode(box.simId, LB_SIM_ACK_EACH, 5), 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, Sequence(1, 13)), 13);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 3u);
    // Report 2 follows the first acknowledgement poll and the busy wait.
    EXPECT_GE(GapUs(reports[0], reports[1]), 35 * kMs);
    EXPECT_GE(GapUs(reports[1], reports[2]), 10 * kMs);
    EXPECT_EQ(Layouts(reports)[2], (Bytes{0x03, 0x01, 13, 3, 4, 5, 6, 7}));
}

TEST_F(WriterTest, Model2WithoutAcknowledgementPollsTwentyOneTimesAndGoesOn) {
    SimBox& box = AddBox(2, 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, Sequence(1, 7)), 7);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_GE(GapUs(reports[0], reports[1]), (210 + 25) * kMs);
    EXPECT_EQ(Layouts(reports)[1], (Bytes{0x03, 0x01, 7, 3, 4, 5, 6, 7}));
}

TEST_F(WriterTest, Model3ReportsToOneDeviceStartAtLeast32MsApart) {
    SimBox& box = AddBox(3, 1);
    EXPECT_EQ(Write(WriteRoutineModel3, 1, {0x41, 0x42}), 2);
    EXPECT_EQ(Write(WriteRoutineModel3, 1, {0x43}), 1);
    EXPECT_EQ(Write(WriteRoutineModel3, 1, Sequence(1, 6)), 6);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(GapUs(reports[i - 1], reports[i]), 32 * kMs) << i;
    }
}

TEST_F(WriterTest, Model4SecondFrameWaitsForTheHoldOffAndTheCallGap) {
    SimBox& box = AddBox(4, 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0xFF, 0x03, 0x10, 0x20, 0x30, 0xFF, 0x02, 0x11, 0x22}),
              9);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_GE(GapUs(reports[0], reports[1]), 100 * kMs);
    // The frozen tick puts the second pass at the start of the first: the whole hold-off.
    EXPECT_EQ(DebugCount("[1000000-va8258_w.295]:  delay 50 ms\n"), 1);
}

TEST_F(WriterTest, Model4ReportsOfOneSegmentStartAtLeast15MsApart) {
    SimBox& box = AddBox(4, 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, Sequence(1, 18)), 18);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_GE(GapUs(reports[0], reports[1]), 15 * kMs);
    EXPECT_GE(GapUs(reports[1], reports[2]), 15 * kMs);
}

TEST_F(WriterTest, Model4LengthZeroMeansAFrameOf256Bytes) {
    SimBox& box = AddBox(4, 1);
    Bytes bytes = {0xFF, 0x00};
    Bytes body(256, 0x22);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), {0xFF, 0x01, 0x33});
    EXPECT_EQ(Write(WriteRoutineModel4, 1, bytes), static_cast<int>(bytes.size()));
    auto reports = Output(box);
    // 258 bytes in 43 reports, then the second frame in a segment of its own.
    ASSERT_EQ(reports.size(), 44u);
    EXPECT_EQ(Layouts(reports)[43], (Bytes{0x04, 0x03, 0xFF, 0x01, 0x33, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_GE(GapUs(reports[42], reports[43]), 100 * kMs);
}

// A frame left open by one call goes on in the next call while the hold-off of the frame before
// it lasts; the open frame's bytes then complete it.
TEST_F(WriterTest, Model4OpenFrameIsContinuedByTheNextCall) {
    SimBox& box = AddBox(4, 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0xFF, 0x01, 0x10, 0xFF, 0x03, 0x20}), 6);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0x21, 0x22, 0xFF, 0x01, 0x30}), 5);
    auto layouts = Layouts(Output(box));
    ASSERT_EQ(layouts.size(), 4u);
    EXPECT_EQ(layouts[2], (Bytes{0x04, 0x02, 0x21, 0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(layouts[3], (Bytes{0x04, 0x03, 0xFF, 0x01, 0x30, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(WriterTest, Model4OpenFrameIsForgottenOnceTheHoldOffHasPassed) {
    SimBox& box = AddBox(4, 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0xFF, 0x01, 0x10, 0xFF, 0x03, 0x20}), 6);
    capture_->AdvanceTick(51);
    // Scanned from between frames, 21 22 FF 01 30 is one segment that ends with its frame.
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0x21, 0x22, 0xFF, 0x01, 0x30}), 5);
    auto layouts = Layouts(Output(box));
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(layouts[2], (Bytes{0x04, 0x05, 0x21, 0x22, 0xFF, 0x01, 0x30, 0xFF, 0xFF}));
}

// Deadlines set just before the tick wraps must not look 49 days away just after it.
TEST_F(WriterTest, PacingSurvivesTheTickWrap) {
    SimBox& model3 = AddBox(3, 1);
    SimBox& model4 = AddBox(4, 2);
    // The frame's hold-off ends at tick 0xFFFFFFF0.
    capture_->SetTick(0xFFFFFFC0u);
    EXPECT_EQ(Write(WriteRoutineModel4, 2, {0xFF, 0x01, 0x10}), 3);
    EXPECT_EQ(Write(WriteRoutineModel3, 1, {0x41}), 1);
    capture_->SetTick(0x00000100u);  // 320 ms later, past every pacing distance
    EXPECT_EQ(Write(WriteRoutineModel4, 2, {0xFF, 0x01, 0x11}), 3);
    EXPECT_EQ(Write(WriteRoutineModel3, 1, {0x42}), 1);
    EXPECT_EQ(Output(model4).size(), 2u);
    EXPECT_EQ(Output(model3).size(), 2u);
    EXPECT_EQ(DebugCount("delay"), 0);
}

// ---- Pacing on a coarse tick ------------------------------------------------------------------

// A millisecond tick that advances in 16 ms steps, as a stock Windows tick does; a distance
// measured on it can look up to one step longer than it is.
constexpr int64_t kTickStepUs = 16000;
std::chrono::steady_clock::time_point g_tickOrigin;

int64_t SinceTickOriginUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 g_tickOrigin)
        .count();
}

uint32_t CoarseTick() {
    return 1000000u + static_cast<uint32_t>(SinceTickOriginUs() / kTickStepUs * 16);
}

// Spins until the tick is about to step: a write made now stamps the end of a step.
void JustBeforeTickStep() {
    while (SinceTickOriginUs() % kTickStepUs < kTickStepUs - 700) {
    }
}

// Spins until the tick has stepped: a write made now measures a distance that looks 16 ms
// longer than it is.
void JustAfterTickStep() {
    int64_t step = SinceTickOriginUs() / kTickStepUs;
    while (SinceTickOriginUs() / kTickStepUs == step) {
    }
}

struct CoarseTickCase {
    const char* name;
    int model;
    DeviceWriteRoutine routine;
    Bytes first;         // written just before the tick steps
    Bytes second;        // written just after it
    int64_t betweenUs;   // least distance from the first write's last report to the second's first
    int64_t withinUs;    // least distance between reports of one write ...
    size_t withinEvery;  // ... for every report (1), or every second one (2)
};

void PrintTo(const CoarseTickCase& c, std::ostream* os) {
    *os << c.name;
}

class CoarseTickTest : public WriterTest, public ::testing::WithParamInterface<CoarseTickCase> {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        g_tickOrigin = std::chrono::steady_clock::now();
        g_platformCalls.tickCount = CoarseTick;  // the fixture's capture restores the real one
    }
};

// Each round lets every pause of the round before run out, then writes once just before the
// tick steps and once just after: on the tick alone, the second write would look 16 ms later
// than it is.
TEST_P(CoarseTickTest, ReportsKeepEveryDistanceByTheBoxsClock) {
    const CoarseTickCase& c = GetParam();
    SimBox& box = AddBox(c.model, 1);
    if (c.model == 2) {
        StartReader(box);
        ASSERT_EQ(LbSimSetAckMode(box.simId, LB_SIM_ACK_EACH, 2), 1);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        JustBeforeTickStep();
        EXPECT_EQ(Write(c.routine, 1, c.first), static_cast<int>(c.first.size()));
        auto first = Output(box);
        JustAfterTickStep();
        EXPECT_EQ(Write(c.routine, 1, c.second), static_cast<int>(c.second.size()));
        auto second = Output(box);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        EXPECT_GE(GapUs(first.back(), second.front()), c.betweenUs);
        for (const auto* reports : {&first, &second}) {
            for (size_t i = 1; i < reports->size(); i += c.withinEvery) {
                EXPECT_GE(GapUs((*reports)[i - 1], (*reports)[i]), c.withinUs) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CoarseTickTest,
    ::testing::Values(
        CoarseTickCase{"Model1", 1, WriteRoutineModel1, Bytes(14, 0x11), Bytes(28, 0x22), 0,
                       15 * kMs, 2},
        CoarseTickCase{
            "Model2", 2, WriteRoutineModel2, {0x41}, Bytes(13, 0x22), 50 * kMs, 25 * kMs, 2},
        CoarseTickCase{
            "Model3", 3, WriteRoutineModel3, {0x41}, Bytes(9, 0x22), 32 * kMs, 32 * kMs, 1},
        CoarseTickCase{
            "Model4", 4, WriteRoutineModel4, {0x41}, Bytes(18, 0x22), 100 * kMs, 15 * kMs, 1},
        // Frames: the second write's two segments keep the call gap between them as well.
        CoarseTickCase{"Model4Frames",
                       4,
                       WriteRoutineModel4,
                       {0xFF, 0x01, 0x10},
                       {0xFF, 0x02, 0x11, 0x22, 0xFF, 0x01, 0x33},
                       100 * kMs,
                       100 * kMs,
                       1}),
    [](const ::testing::TestParamInfo<CoarseTickCase>& info) {
        return std::string(info.param.name);
    });

// ---- Model 2 failures
// -------------------------------------------------------------------------------

TEST_F(WriterTest, Model2WriteThatDoesNotCompleteIsCancelledAndTriedAgain) {
    SimBox& box = AddBox(2, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_HANG, 1, 1), 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, {0x41, 0x42}), 2);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result, PLAT_ERROR_OPERATION_ABORTED);
    EXPECT_EQ(reports[1].result, 0u);
    EXPECT_EQ(ReportBytes(reports[0]), ReportBytes(reports[1]));
    EXPECT_GE(GapUs(reports[0], reports[1]), (1000 + 50) * kMs);
    EXPECT_EQ(DebugCount("--**++**-- Write to USB Error, 20000003H\n"), 1);
}

TEST_F(WriterTest, Model2GivesUpAfterTheSecondFailedTry) {
    SimBox& box = AddBox(2, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_HANG, 1, 2), 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, Sequence(1, 9)), 0);
    EXPECT_EQ(PlatGetLastError(), kWriteErrorTimedOut);
    EXPECT_EQ(Output(box).size(), 2u);
    EXPECT_EQ(DebugCount("Write to USB Error, 20000003H"), 2);
}

struct Model2FailureCase {
    const char* name;
    int mode;
    uint32_t error;
    uint32_t lastError;
};

void PrintTo(const Model2FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class Model2FailureTest : public WriterTest,
                          public ::testing::WithParamInterface<Model2FailureCase> {};

TEST_P(Model2FailureTest, TracesAndLeavesTheCodeOfEachFailedTry) {
    const Model2FailureCase& c = GetParam();
    SimBox& box = AddBox(2, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, c.mode, c.error, 0), 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, {0x41, 0x42, 0x43}), 0);
    EXPECT_EQ(PlatGetLastError(), c.lastError);
    EXPECT_EQ(Output(box).size(), 2u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "--**++**-- Write to USB Error, %XH\n", c.lastError);
    EXPECT_EQ(DebugCount(expected), 2);
    EXPECT_EQ(DebugCount("Write to USB Error"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Model2FailureTest,
    ::testing::Values(Model2FailureCase{"ResultFailed", LB_SIM_WRITE_FAIL_LATER, 31, 0x20000001},
                      Model2FailureCase{"Gone", LB_SIM_WRITE_GONE, 1, 0x20000001},
                      Model2FailureCase{"RefusedAtOnce", LB_SIM_WRITE_FAIL_AT_ONCE, 31, 31}),
    [](const ::testing::TestParamInfo<Model2FailureCase>& info) {
        return std::string(info.param.name);
    });

// The unacknowledged first report leaves 235 ms before the second, time enough to make the
// box fail every later write.
TEST_F(WriterTest, Model2GiveUpCountsOnlyTheEarlierReports) {
    SimBox& box = AddBox(2, 1);
    std::atomic<int> result{-1};
    std::thread writer([&] { result = Write(WriteRoutineModel2, 1, Sequence(1, 12)); });
    EXPECT_EQ(LbSimWaitOutput(box.simId, 1, 10000), 1);
    EXPECT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_GONE, 1, 0), 1);
    writer.join();
    EXPECT_EQ(result.load(), 6);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].result, 0u);
    EXPECT_EQ(ReportBytes(reports[1]), ReportBytes(reports[2]));
    EXPECT_GE(GapUs(reports[1], reports[2]), 50 * kMs);
}

// A report the system refused at once was not taken: the second try sends it, and only then
// does it count.
TEST_F(WriterTest, Model2WriteRefusedOnceCountsOnlyItsSecondTry) {
    SimBox& box = AddBox(2, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_FAIL_AT_ONCE, 31, 1), 1);
    EXPECT_EQ(Write(WriteRoutineModel2, 1, {0x41}), 1);
    EXPECT_EQ(DebugCount("--**++**-- Write to USB Error, 1FH\n"), 1);
}

// ---- Stop events during a completion wait -------------------------------------------------------

struct StopCase {
    const char* name;
    int model;
    DeviceWriteRoutine routine;
    bool transportStop;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterStopTest : public WriterTest, public ::testing::WithParamInterface<StopCase> {};

// A hung write gives up on a stop event, so that a teardown never waits behind it; the write
// counts only the reports before it and the hung one is cancelled.
TEST_P(WriterStopTest, StopEventEndsAHungWrite) {
    const StopCase& c = GetParam();
    SimBox& box = AddBox(c.model, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_HANG, 1, 0), 1);
    std::atomic<int> result{-1};
    std::thread writer([&] { result = Write(c.routine, 1, {0x41, 0x42}); });
    EXPECT_EQ(LbSimWaitOutput(box.simId, 1, 10000), 1);
    PlatSetEvent(c.transportStop ? transportStop_ : box.record->deviceStopEvent);
    EXPECT_TRUE(EndedOrReleased(result, box));
    writer.join();
    EXPECT_EQ(result.load(), 0);
    auto reports = Output(box);
    ASSERT_EQ(reports.size(), 1u);  // no second try on a stop
    EXPECT_EQ(reports[0].result, PLAT_ERROR_OPERATION_ABORTED);
}

INSTANTIATE_TEST_SUITE_P(Models, WriterStopTest,
                         ::testing::Values(StopCase{"Model1Transport", 1, WriteRoutineModel1, true},
                                           StopCase{"Model1Device", 1, WriteRoutineModel1, false},
                                           StopCase{"Model2Transport", 2, WriteRoutineModel2, true},
                                           StopCase{"Model2Device", 2, WriteRoutineModel2, false},
                                           StopCase{"Model3Device", 3, WriteRoutineModel3, false},
                                           StopCase{"Model4Device", 4, WriteRoutineModel4, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Long writes that a stop or an unplug ends ----------------------------------------------

struct LongWriteCase {
    const char* name;
    int model;
    DeviceWriteRoutine routine;
    int length;  // a couple of seconds of reports
    int bytesPerReport;
};

void PrintTo(const LongWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class LongWriteTest : public WriterTest, public ::testing::WithParamInterface<LongWriteCase> {
protected:
    // Starts the write on a thread of its own; its result lands in result_.
    void StartWrite(SimBox& box) {
        const LongWriteCase& c = GetParam();
        if (c.model == 2) {
            StartReader(box);
            ASSERT_EQ(LbSimSetAckMode(box.simId, LB_SIM_ACK_EACH, 2), 1);
        }
        result_ = -1;
        int slot = box.slot;
        writer_ = std::thread(
            [this, &c, slot] { result_ = Write(c.routine, slot, Bytes(c.length, 0x11)); });
        ASSERT_EQ(LbSimWaitOutput(box.simId, 3, 10000), 3);
    }
    // The write counts exactly the bytes of the reports the box took.
    void ExpectEndedWithTheTakenReports(const SimBox& box, size_t takenBefore) {
        const LongWriteCase& c = GetParam();
        EXPECT_TRUE(EndedOrReleased(result_, box));
        writer_.join();
        auto reports = Output(box);
        EXPECT_LE(reports.size(), takenBefore + 1);  // at most the report in flight
        size_t taken = 0;
        for (const auto& report : reports) {
            taken += report.result == 0 ? 1 : 0;
        }
        EXPECT_LT(result_.load(), c.length);
        EXPECT_EQ(result_.load(), static_cast<int>(taken) * c.bytesPerReport);
    }
    void TearDown() override {
        if (writer_.joinable()) {
            writer_.join();
        }
        WriterTest::TearDown();
    }

    std::thread writer_;
    std::atomic<int> result_{-1};
};

// Closing the transport or the device does not wait for a long write to end by itself.
TEST_P(LongWriteTest, StopEndsTheWriteBeforeItsNextReport) {
    const LongWriteCase& c = GetParam();
    for (bool transport : {true, false}) {
        SCOPED_TRACE(transport ? "transport stop" : "device stop");
        SimBox& box = AddBox(c.model, transport ? 1 : 2);
        StartWrite(box);
        PlatSetEvent(transport ? transportStop_ : box.record->deviceStopEvent);
        size_t takenBefore = static_cast<size_t>(LbSimOutputCount(box.simId));
        ExpectEndedWithTheTakenReports(box, takenBefore);
        PlatResetEvent(transportStop_);
    }
}

// A box that goes in the middle of a write ends it at its next report, with what was written.
TEST_P(LongWriteTest, UnplugEndsTheWriteAtItsNextReport) {
    const LongWriteCase& c = GetParam();
    SimBox& box = AddBox(c.model, 1);
    StartWrite(box);
    ASSERT_EQ(LbSimUnplug(box.simId), 1);
    size_t takenBefore = static_cast<size_t>(LbSimOutputCount(box.simId));
    ExpectEndedWithTheTakenReports(box, takenBefore);
}

INSTANTIATE_TEST_SUITE_P(Models, LongWriteTest,
                         ::testing::Values(LongWriteCase{"Model1", 1, WriteRoutineModel1, 2000, 7},
                                           LongWriteCase{"Model2", 2, WriteRoutineModel2, 240, 6},
                                           LongWriteCase{"Model3", 3, WriteRoutineModel3, 180, 3},
                                           LongWriteCase{"Model4", 4, WriteRoutineModel4, 900, 6}),
                         [](const ::testing::TestParamInfo<LongWriteCase>& info) {
                             return std::string(info.param.name);
                         });

// A report the system refuses because the box has gone was not sent: the write ends there and
// counts nothing for it. Model 2 tries the report once more first.
TEST_F(WriterTest, ReportRefusedForAGoneBoxIsNotCounted) {
    struct GoneCase {
        int model;
        DeviceWriteRoutine routine;
        size_t attempts;
    };
    const GoneCase cases[] = {{1, WriteRoutineModel1, 1},
                              {2, WriteRoutineModel2, 2},
                              {3, WriteRoutineModel3, 1},
                              {4, WriteRoutineModel4, 1}};
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.model);
        SimBox& box = AddBox(c.model, c.model);
        ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_FAIL_AT_ONCE,
                                    PLAT_ERROR_DEVICE_NOT_CONNECTED, 0),
                  1);
        EXPECT_EQ(Write(c.routine, c.model, Sequence(1, 20)), 0);
        auto reports = Output(box);
        EXPECT_EQ(reports.size(), c.attempts);
        for (const auto& report : reports) {
            EXPECT_EQ(report.result, PLAT_ERROR_DEVICE_NOT_CONNECTED);
        }
    }
    EXPECT_EQ(DebugCount("--**++**-- Write to USB Error, 48FH\n"), 2);
    EXPECT_EQ(capture_->StandardOutput(), "ERROR: 1167\n");
}

TEST_F(WriterTest, Model2StopLeavesItsCode) {
    SimBox& box = AddBox(2, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_HANG, 1, 0), 1);
    std::atomic<uint32_t> lastError{0};
    std::atomic<int> result{-1};
    std::thread writer([&] {
        int written = Write(WriteRoutineModel2, 1, {0x41});
        lastError = PlatGetLastError();
        result = written;
    });
    EXPECT_EQ(LbSimWaitOutput(box.simId, 1, 10000), 1);
    PlatSetEvent(transportStop_);
    EXPECT_TRUE(EndedOrReleased(result, box));
    writer.join();
    EXPECT_EQ(lastError.load(), kWriteErrorStopped);
    EXPECT_EQ(DebugCount("--**++**-- Write to USB Error, 20000002H\n"), 1);
}

TEST_F(WriterTest, Model1VanishedDeviceAbortsTheWrite) {
    SimBox& box = AddBox(1, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_GONE, 1, 0), 1);
    EXPECT_EQ(Write(WriteRoutineModel1, 1, Sequence(1, 10)), 0);
    EXPECT_EQ(Output(box).size(), 1u);
}

TEST_F(WriterTest, Model4PrintsEveryWriteThatIsNotDoneAtOnce) {
    SimBox& box = AddBox(4, 1);
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_FAIL_AT_ONCE, 31, 1), 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0x01}), 0);  // refused, so not taken
    ASSERT_EQ(LbSimSetWriteMode(box.simId, LB_SIM_WRITE_FAIL_LATER, 31, 1), 1);
    EXPECT_EQ(Write(WriteRoutineModel4, 1, {0x02}), 0);
    EXPECT_EQ(capture_->StandardOutput(), "ERROR: 31\nERROR: 997\n");
}

// ---- Index -2 ---------------------------------------------------------------------------------

TEST_F(WriterTest, EveryDeviceIndexWritesEachDeviceInItsOwnLayout) {
    SimBox& first = AddBox(1, 2);
    SimBox& second = AddBox(3, 1);
    SimBox& third = AddBox(4, 3);
    EXPECT_EQ(Write(WriteRoutineModel1, kIndexEveryDevice, {0x41, 0x42}), 2);
    EXPECT_EQ(Layouts(Output(first)),
              (std::vector<Bytes>{{0x00, 0x02, 0x41, 0x42, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(Layouts(Output(second)), (std::vector<Bytes>{{0x00, 0x80, 0x41, 0x42, 0xFF}}));
    EXPECT_EQ(Layouts(Output(third)),
              (std::vector<Bytes>{{0x04, 0x02, 0x41, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
}

TEST_F(WriterTest, FirstDeviceIndexWritesOnlyTheFirstDevice) {
    SimBox& first = AddBox(1, 2);
    SimBox& second = AddBox(1, 1);
    EXPECT_EQ(Write(WriteRoutineModel1, kIndexFirstDevice, {0x41}), 1);
    EXPECT_EQ(Output(first).size(), 1u);
    EXPECT_TRUE(Output(second).empty());
}

}  // namespace
