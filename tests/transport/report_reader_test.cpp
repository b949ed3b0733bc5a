// SPDX-License-Identifier: MIT
// The reader threads: each model's unpacking, the wake-ups, the model-3 index rule and the ways
// a reader ends.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/transport/report_fixture.h"
#include "transport/report_routines.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kDeviceChange = 0x0219;

PlatWindow FakeWatchWindow() {
    return reinterpret_cast<PlatWindow>(0x5A5A);
}

class ReaderTest : public ReportTest {
protected:
    // Feeds one raw report and waits until the reader has taken it.
    void Feed(const SimBox& box, const Bytes& report) {
        ASSERT_EQ(LbSimFeedReport(box.simId, report.data(), static_cast<int>(report.size())), 1);
        ASSERT_EQ(LbSimWaitInputTaken(box.simId, 10000), 1);
    }
    // Feeds and waits until the reader is back waiting for the next report, so that whatever
    // the report caused has happened.
    void FeedAndSettle(const SimBox& box, const Bytes& report) {
        Feed(box, report);
        ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    }
    std::vector<PostedMessage> PostsOf(uint32_t message) {
        std::vector<PostedMessage> found;
        for (const auto& posted : capture_->Posted()) {
            if (posted.message == message) {
                found.push_back(posted);
            }
        }
        return found;
    }
};

// ---- Unpacking, per model ------------------------------------------------------------------

struct UnpackCase {
    const char* name;
    int model;
    Bytes report;
    Bytes queued;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderUnpackTest : public ReaderTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(ReaderUnpackTest, QueuesThePayloadAndWakesTheDecoderOnce) {
    const UnpackCase& c = GetParam();
    SimBox& box = AddBox(c.model, 5);
    StartReader(box);
    Feed(box, c.report);
    ASSERT_TRUE(WaitCallbacks(1));
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    EXPECT_EQ(Received(), c.queued);
    EXPECT_EQ(CallbackSlots(), std::vector<int>{5});
}

INSTANTIATE_TEST_SUITE_P(
    Models, ReaderUnpackTest,
    ::testing::Values(
        UnpackCase{"Model1LengthByte",
                   1,
                   {0x00, 0x03, 0x41, 0x42, 0x43, 0x99, 0x98, 0x97, 0x96},
                   {0x41, 0x42, 0x43}},
        UnpackCase{"Model1FullReport", 1, {0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        // A length above what the report can hold is cut to the bytes actually read.
        UnpackCase{
            "Model1LengthTooLarge", 1, {0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        UnpackCase{"Model1ShortRead", 1, {0x00, 0x07, 0x41, 0x42}, {0x41, 0x42}},
        UnpackCase{
            "Model2Header03", 2, {0x00, 0x03, 0x41, 0x42, 0x43, 0, 0, 0, 0}, {0x41, 0x42, 0x43}},
        UnpackCase{"Model2HeaderIgnoresBits4To6",
                   2,
                   {0x00, 0x72, 0x41, 0x42, 0, 0, 0, 0, 0},
                   {0x41, 0x42}},
        UnpackCase{
            "Model2LengthAboveSeven", 2, {0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        UnpackCase{"Model2AcknowledgeOnly", 2, {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, {}},
        UnpackCase{"Model4TrailingPadding",
                   4,
                   {0x00, 0xFF, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {0xFF, 0x02, 0x05}},
        UnpackCase{
            "Model4AllPadding", 4, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
        UnpackCase{"Model4FullReport", 4, {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        UnpackCase{"Model4ShortRead", 4, {0x00, 0x11, 0x22, 0xFF, 0x33}, {0x11, 0x22, 0xFF, 0x33}}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, Model2AcknowledgeBitClearsThePendingFlagAndTracesTheReport) {
    SimBox& box = AddBox(2, 1);
    box.record->model2.acknowledgePending.store(1);
    StartReader(box);
    Feed(box, {0x00, 0x83, 0x41, 0x0A, 0x05, 0, 0, 0, 0});
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(box.record->model2.acknowledgePending.load(), 0u);
    EXPECT_EQ(Received(), (Bytes{0x41, 0x0A, 0x05}));
    EXPECT_EQ(DebugCount("R:(83)41 ,A ,5 ,\n"), 1);
}

TEST_F(ReaderTest, Model2HeaderWithoutAcknowledgeLeavesTheFlag) {
    SimBox& box = AddBox(2, 1);
    box.record->model2.acknowledgePending.store(1);
    StartReader(box);
    Feed(box, {0x00, 0x03, 0x41, 0x42, 0x43, 0, 0, 0, 0});
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(box.record->model2.acknowledgePending.load(), 1u);
}

TEST_F(ReaderTest, Model4TracesTheFirstFiveBytesToTheDebuggerOutput) {
    SimBox& box = AddBox(4, 1);
    StartReader(box);
    Feed(box, {0x00, 0xFF, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(DebugCount("HID-R:  00 FF 02 05 FF\n"), 1);
}

TEST_F(ReaderTest, ReaderWithoutSlotWakesTheDecoderWithSlotZero) {
    SimBox& box = AddBox(1, 3);
    Unregister(box);
    StartReader(box);
    Feed(box, {0x00, 0x01, 0x41, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(CallbackSlots(), std::vector<int>{0});
}

// ---- Model 3 ---------------------------------------------------------------------------------

TEST_F(ReaderTest, Model3MovesBit7OfByte1IntoTheThirdByteAndPostsToTheWatchWindow) {
    g_transport.watchWindow.store(FakeWatchWindow());
    SimBox& box = AddBox(3, 2);
    StartReader(box);
    FeedAndSettle(box, {0x00, 0x80, 0x41, 0x42, 0x44});
    EXPECT_EQ(Drain(box.record), (Bytes{0x41, 0x42, 0x45}));
    auto posts = PostsOf(kModel3DataMessage);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].window, FakeWatchWindow());
    EXPECT_EQ(posts[0].wParam, 2u);
    EXPECT_EQ(posts[0].lParam, 3);
    EXPECT_TRUE(DebugContains("Data in 41,42,45,\n"));
    EXPECT_TRUE(DebugContains(">80,41,42,45,"));  // the dump of bytes 1-4 after the change
    EXPECT_TRUE(DebugContains("Read ticks "));
    EXPECT_TRUE(CallbackSlots().empty());  // the watch window runs the decoder for model 3
}

TEST_F(ReaderTest, Model3RepeatedIndexWithin200MsIsDropped) {
    SimBox& box = AddBox(3, 1);
    StartReader(box);
    FeedAndSettle(box, {0x00, 0x00, 0x41, 0x42, 0x42});
    FeedAndSettle(box, {0x00, 0x00, 0x51, 0x52, 0x52});
    EXPECT_EQ(Drain(box.record), (Bytes{0x41, 0x42, 0x42}));
    EXPECT_EQ(DebugCount("===?? idx not changed ?\?==\n"), 1);
    FeedAndSettle(box, {0x00, 0x00, 0x61, 0x62, 0x63});  // index 1: new data
    EXPECT_EQ(Drain(box.record), (Bytes{0x61, 0x62, 0x62}));
}

TEST_F(ReaderTest, Model3ReadThatWaitedLongerThan200MsAcceptsTheSameIndex) {
    SimBox& box = AddBox(3, 1);
    StartReader(box);
    FeedAndSettle(box, {0x00, 0x00, 0x41, 0x42, 0x42});
    capture_->AdvanceTick(201);  // the pending read has now waited 201 ms
    FeedAndSettle(box, {0x00, 0x00, 0x51, 0x52, 0x52});
    EXPECT_EQ(Drain(box.record), (Bytes{0x41, 0x42, 0x42, 0x51, 0x52, 0x52}));
    EXPECT_EQ(DebugCount("idx not changed"), 0);
}

TEST_F(ReaderTest, Model3ShortReportReadsTheMissingBytesAs0xFF) {
    SimBox& box = AddBox(3, 1);
    StartReader(box);
    FeedAndSettle(box, {0x00, 0x00, 0x41});
    // Byte 4 reads as 0xFF: index bit 1, replaced by bit 7 of byte 1 (0).
    EXPECT_EQ(Drain(box.record), (Bytes{0x41, 0xFF, 0xFE}));
}

TEST_F(ReaderTest, Model3WithoutWatchWindowQueuesAndPostsNothing) {
    SimBox& box = AddBox(3, 1);
    StartReader(box);
    FeedAndSettle(box, {0x00, 0x00, 0x41, 0x42, 0x42});
    EXPECT_EQ(Drain(box.record), (Bytes{0x41, 0x42, 0x42}));
    EXPECT_TRUE(PostsOf(kModel3DataMessage).empty());
}

// ---- Empty reads ----------------------------------------------------------------------------

TEST_F(ReaderTest, EmptyReadAsksForARescanAndDoesNotWakeTheDecoder) {
    g_transport.watchWindow.store(FakeWatchWindow());
    SimBox& box = AddBox(1, 1);
    StartReader(box);
    const unsigned char nothing[1] = {};
    ASSERT_EQ(LbSimFeedReport(box.simId, nothing, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return !PostsOf(kDeviceChange).empty(); }));
    auto posts = PostsOf(kDeviceChange);
    EXPECT_EQ(posts[0].window, FakeWatchWindow());
    EXPECT_EQ(posts[0].wParam, 7u);
    EXPECT_EQ(posts[0].lParam, 7);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    EXPECT_TRUE(CallbackSlots().empty());
}

// A reader has nothing to read by when its profile names no layout, or reports longer than
// its buffer: it ends at once, with its state and end trace, and never reads.
TEST_F(ReaderTest, ProfileWithoutAUsableLayoutEndsTheReaderAtOnce) {
    struct Broken {
        const char* what;
        bool withoutLayout;
        uint32_t inputReportSize;
    };
    for (const Broken& b :
         {Broken{"no layout", true, 9}, Broken{"report too long", false, kLargestReportSize + 1},
          Broken{"no report", false, 0}}) {
        SCOPED_TRACE(b.what);
        capture_->Clear();
        SimBox& box = AddBox(1, 1);
        if (b.withoutLayout) {
            box.record->profile.driver = nullptr;
        }
        box.record->profile.inputReportSize = b.inputReportSize;
        StartReader(box);
        ASSERT_TRUE(JoinReader(box));
        EXPECT_EQ(box.record->readerState.load(), ReaderState::kEnded);
        EXPECT_TRUE(DebugContains(">>>>>> Usb Read Thead (m99) End!"));
        EXPECT_EQ(LbSimWaitReading(box.simId, 0), 0);
        Unregister(box);
    }
}

// A device whose reads fail at once must not make its reader spin: every retry after the first
// waits its pause, so the retries are spread out in time.
TEST_F(ReaderTest, ReadsThatFailAtOncePauseBetweenRetries) {
    for (int model : {1, 2, 3, 4}) {
        SCOPED_TRACE(model);
        capture_->Clear();
        g_transport.watchWindow.store(FakeWatchWindow());
        SimBox& box = AddBox(model, model);
        ASSERT_EQ(LbSimSetFaults(box.simId, LB_SIM_FAULT_READ_AT_ONCE), 1);
        auto start = std::chrono::steady_clock::now();
        StartReader(box);
        ASSERT_TRUE(WaitFor([&] { return PostsOf(kDeviceChange).size() >= 3; }));
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(200));
        EXPECT_TRUE(CallbackSlots().empty());
        PlatSetEvent(box.record->deviceStopEvent);
        EXPECT_TRUE(JoinReader(box));
    }
}

// ---- Ending ----------------------------------------------------------------------------------

struct EndCase {
    int model;
    const char* endTrace;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << "model " << c.model;
}

class ReaderEndTest : public ReaderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReaderEndTest, TransportStopEndsTheReaderWithItsEndTrace) {
    SimBox& box = AddBox(GetParam().model, 1);
    StartReader(box);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    EXPECT_EQ(box.record->readerState.load(), ReaderState::kRunning);
    PlatSetEvent(transportStop_);
    ASSERT_TRUE(JoinReader(box));
    EXPECT_EQ(DebugCount(std::string(GetParam().endTrace) + "\n"), 1);
    LbSimInfo info = {};
    ASSERT_EQ(LbSimGetInfo(box.simId, &info), 1);
    EXPECT_EQ(info.pendingReads, 0);  // the outstanding read was cancelled
}

TEST_P(ReaderEndTest, DeviceStopEndsTheReader) {
    SimBox& box = AddBox(GetParam().model, 1);
    StartReader(box);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    PlatSetEvent(box.record->deviceStopEvent);
    ASSERT_TRUE(JoinReader(box));
    EXPECT_EQ(DebugCount(std::string(GetParam().endTrace) + "\n"), 1);
}

TEST_P(ReaderEndTest, UnpluggedDeviceEndsTheReader) {
    SimBox& box = AddBox(GetParam().model, 1);
    StartReader(box);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    ASSERT_EQ(LbSimUnplug(box.simId), 1);
    ASSERT_TRUE(JoinReader(box));
    EXPECT_EQ(DebugCount(std::string(GetParam().endTrace) + "\n"), 1);
}

TEST_P(ReaderEndTest, FailedReadCompletionEndsTheReader) {
    SimBox& box = AddBox(GetParam().model, 1);
    StartReader(box);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    ASSERT_EQ(LbSimFailReads(box.simId, PLAT_ERROR_ACCESS_DENIED), 1);
    ASSERT_TRUE(JoinReader(box));
}

// A report that is already there when the reader sees a stop event is not queued.
TEST_P(ReaderEndTest, ReportArrivingWithAStopSetIsNotQueued) {
    SimBox& box = AddBox(GetParam().model, 1);
    Bytes report(GetParam().model == 3 ? 5 : 9, 0x01);
    ASSERT_EQ(LbSimFeedReport(box.simId, report.data(), static_cast<int>(report.size())), 1);
    PlatSetEvent(box.record->deviceStopEvent);
    StartReader(box);
    ASSERT_TRUE(JoinReader(box));
    EXPECT_TRUE(Drain(box.record).empty());
    EXPECT_TRUE(CallbackSlots().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, ReaderEndTest,
                         ::testing::Values(EndCase{1, ">>>>>> Usb Read Thead (m99) End!"},
                                           EndCase{2, ">>>>>> Usb Read Thead (832) End!"},
                                           EndCase{3, ">>>>>> Usb Read Thead (m99) End!"},
                                           EndCase{4, ">>>>>> Usb Read Thead (m99) End!"}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return "Model" + std::to_string(info.param.model);
                         });

// The decoder runs on the reader thread and reads until the queue is empty. Only that thread
// adds to the queue, so a read there that finds it empty must return: waiting for bytes (a
// time-out below one poll step keeps polling) would hold the reader forever.
std::atomic<int> g_drainingCalls{0};

int LINEBOX_CALL DrainOnTheReader(int slot) {
    unsigned char bytes[256];
    while (ReadRoutineModel1And4(slot, bytes, sizeof bytes, 0) > 0) {
    }
    g_drainingCalls++;
    return 0;
}

TEST_F(ReaderTest, ReadingTheEmptyQueueOnTheReaderThreadReturnsAtOnce) {
    g_drainingCalls = 0;
    g_transport.receiveCallback.store(DrainOnTheReader);
    SimBox& box = AddBox(1, 1);
    StartReader(box);
    ASSERT_EQ(LbSimWaitReading(box.simId, 10000), 1);
    FeedAndSettle(box, {0x03, 0xFF, 0x01, 0xE5, 0, 0, 0, 0});
    FeedAndSettle(box, {0x03, 0xFF, 0x01, 0xE5, 0, 0, 0, 0});
    EXPECT_EQ(g_drainingCalls.load(), 2);
}

TEST_F(ReaderTest, NullRecordReturnsAtOnce) {
    EXPECT_EQ(ReaderThreadModel1(nullptr), 0);
    EXPECT_EQ(ReaderThreadModel2(nullptr), 0);
    EXPECT_EQ(ReaderThreadModel3(nullptr), 0);
    EXPECT_EQ(ReaderThreadModel4(nullptr), 0);
    EXPECT_TRUE(capture_->DebugLines().empty());
}

}  // namespace
