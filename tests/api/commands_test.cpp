// SPDX-License-Identifier: MIT
// Command frames as they reach the write entry, and the small command-table calls.
#include "api/commands.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "api/library_state.h"
#include "linebox.h"
#include "protocol/command_table.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct WriteCall {
    int index;
    Bytes frame;
    int reserved;
};

std::vector<WriteCall> g_writes;
std::vector<int> g_tracedResults;
std::vector<Bytes> g_tracedFrames;
int g_writeResult = -2;  // -2: report the frame length as written

int LINEBOX_CALL FakeWrite(int index, const unsigned char* data, int length, int reserved) {
    g_writes.push_back({index, Bytes(data, data + length), reserved});
    return g_writeResult == -2 ? length : g_writeResult;
}

int LINEBOX_CALL FakeSendTrace(const unsigned char* bytes, int count) {
    g_tracedResults.push_back(count);
    // The frame always starts FF n; its length is n + 2.
    g_tracedFrames.emplace_back(bytes, bytes + bytes[1] + 2);
    return 0;
}

// Binds entry 3 to the fake writer and restores the command table and callbacks afterwards.
class SendCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(savedBytes_, g_commandTable.bytes, sizeof savedBytes_);
        savedDialTime_ = g_commandTable.dialTime.load();
        savedEntry_ = g_driverTable.writeUsbDev;
        g_driverTable.writeUsbDev = FakeWrite;
        SetTraceLogCallback(nullptr, FakeSendTrace);
        g_writes.clear();
        g_tracedResults.clear();
        g_tracedFrames.clear();
        g_writeResult = -2;
    }
    void TearDown() override {
        std::memcpy(g_commandTable.bytes, savedBytes_, sizeof savedBytes_);
        g_commandTable.dialTime.store(savedDialTime_);
        g_driverTable.writeUsbDev = savedEntry_;
        SetTraceLogCallback(nullptr, nullptr);
    }

    // Sends and returns the one frame written, or an empty frame when nothing was written.
    Bytes Send(unsigned char index, const Bytes& payload, int* result = nullptr) {
        int r = SendCmd(index, static_cast<unsigned char>(payload.size()), payload.data());
        if (result != nullptr) {
            *result = r;
        }
        return g_writes.empty() ? Bytes{} : g_writes.back().frame;
    }

private:
    uint8_t savedBytes_[256];
    int savedDialTime_;
    WriteEntry savedEntry_;
};

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct FrameCase {
    const char* name;
    unsigned char index;
    Bytes payload;
    Bytes expected;
};

TEST_F(SendCmdTest, BuildsFramesAsTheBoxExpects) {
    const FrameCase cases[] = {
        {"dial 12#", 14, Text("12#"), {0xFF, 0x05, 0x11, 0x64, 0x01, 0x02, 0x0B}},
        {"nibble command gets F0", 27, {0x12, 0x34}, {0xFF, 0x04, 0x15, 0x12, 0x34, 0xF0}},
        {"nibble command already closed", 27, {0x12, 0x3F}, {0xFF, 0x03, 0x15, 0x12, 0x3F}},
        {"second nibble command", 29, {0x0F, 0x20}, {0xFF, 0x04, 0x17, 0x0F, 0x20, 0xF0}},
        {"nibble command, empty payload", 29, {}, {0xFF, 0x01, 0x17}},
        {"index 0 without payload", 0, {}, {0xFF, 0x01, 0x61}},
        {"dial without payload", 14, {}, {0xFF, 0x01, 0x11}},
        {"dial letters",
         14,
         Text("pbcPBC"),
         {0xFF, 0x08, 0x11, 0x64, 0x0C, 0x0D, 0x0E, 0x0C, 0x0D, 0x0E}},
        {"dial other characters",
         14,
         Text("a*d,"),
         {0xFF, 0x06, 0x11, 0x64, 0x41, 0x0A, 0x44, 0x2C}},
        {"ordinary payload", 15, {0x01, 0xF0}, {0xFF, 0x03, 0x12, 0x01, 0xF0}},
        {"last command index", 53, {0x7F}, {0xFF, 0x02, 0x4F, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_writes.clear();
        int result = 0;
        EXPECT_EQ(Send(c.index, c.payload, &result), c.expected);
        EXPECT_EQ(result, 1);
        ASSERT_EQ(g_writes.size(), 1u);
        EXPECT_EQ(g_writes[0].index, -3);
        EXPECT_EQ(g_writes[0].reserved, 0);
    }
}

TEST_F(SendCmdTest, DialStringIsCutAt48Characters) {
    Bytes dial(60, '7');
    Bytes frame = Send(14, dial);
    ASSERT_EQ(frame.size(), 52u);
    EXPECT_EQ(frame[1], 50);
    EXPECT_EQ(frame[3], 0x64);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), Bytes(48, 0x07));
}

TEST_F(SendCmdTest, DialConversionLeavesTheHostTextAlone) {
    Bytes dial = Text("12ab");
    Send(14, dial);
    EXPECT_EQ(dial, Text("12ab"));
}

TEST_F(SendCmdTest, DialTimeLowByteLeadsTheDialPayload) {
    SetDTMFDialTime(150);
    EXPECT_EQ(Send(14, Text("9")), (Bytes{0xFF, 0x03, 0x11, 0x96, 0x09}));
}

TEST_F(SendCmdTest, RefusedCommandsWriteNothingAndTraceNothing) {
    g_commandTable.bytes[5] = kDisabledCommand;
    struct Refused {
        const char* name;
        unsigned char index;
    } cases[] = {{"index 54", 54}, {"index 255", 255}, {"disabled command", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendCmd(c.index, 1, Text("1").data()), 0);
    }
    EXPECT_TRUE(g_writes.empty());
    EXPECT_TRUE(g_tracedResults.empty());
}

TEST_F(SendCmdTest, FactoryChangedBytesMoveTheDialCommand) {
    g_commandTable.bytes[14] = 0x99;
    g_commandTable.bytes[20] = kDialCommand;
    EXPECT_EQ(Send(14, Text("1#")), (Bytes{0xFF, 0x03, 0x99, '1', '#'}));
    EXPECT_EQ(Send(20, Text("1#")), (Bytes{0xFF, 0x04, 0x11, 0x64, 0x01, 0x0B}));
}

// The frame buffer holds 256 bytes: at most 252 payload bytes, an appended F0 included.
TEST_F(SendCmdTest, PayloadsThatDoNotFitTheFrameAreRefused) {
    struct SizeCase {
        const char* name;
        unsigned char index;
        size_t length;
        unsigned char last;
        bool fits;
    } cases[] = {
        {"252 ordinary", 15, 252, 0x00, true},        {"253 ordinary", 15, 253, 0x00, false},
        {"255 ordinary", 15, 255, 0x00, false},       {"251 nibble plus F0", 27, 251, 0x00, true},
        {"252 nibble plus F0", 27, 252, 0x00, false}, {"252 nibble closed", 27, 252, 0x0F, true},
        {"253 nibble closed", 27, 253, 0x0F, false},  {"255 dial is cut to 48", 14, 255, '1', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_writes.clear();
        g_tracedResults.clear();
        Bytes payload(c.length, 0x11);
        payload.back() = c.last;
        int result = -1;
        Bytes frame = Send(c.index, payload, &result);
        if (c.fits) {
            EXPECT_EQ(result, 1);
            ASSERT_EQ(g_writes.size(), 1u);
            EXPECT_LE(frame.size(), 256u);
            EXPECT_EQ(static_cast<size_t>(frame[1]) + 2, frame.size());
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(g_writes.empty());
            EXPECT_TRUE(g_tracedResults.empty());
        }
    }
}

TEST_F(SendCmdTest, MissingPayloadIsRefused) {
    EXPECT_EQ(SendCmd(15, 4, nullptr), 0);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(SendCmd(15, 0, nullptr), 1);
}

TEST_F(SendCmdTest, ResultFollowsTheWriteAndTraceSeesItUnchanged) {
    struct ResultCase {
        const char* name;
        int writeResult;
        int expected;
    } cases[] = {{"no device", -1, 0},
                 {"short write", 3, 0},
                 {"nothing written", 0, 0},
                 {"whole frame", 4, 1},
                 {"more than asked", 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_tracedResults.clear();
        g_tracedFrames.clear();
        g_writeResult = c.writeResult;
        EXPECT_EQ(SendCmd(15, 1, Text("5").data()), c.expected);
        ASSERT_EQ(g_tracedResults.size(), 1u);
        EXPECT_EQ(g_tracedResults[0], c.writeResult);
        EXPECT_EQ(g_tracedFrames[0], (Bytes{0xFF, 0x02, 0x12, '5'}));
    }
}

TEST_F(SendCmdTest, NoTraceWithoutCallback) {
    SetTraceLogCallback(nullptr, nullptr);
    EXPECT_EQ(SendCmd(0, 0, nullptr), 1);
    EXPECT_TRUE(g_tracedResults.empty());
}

TEST_F(SendCmdTest, UnboundTableRefusesWithoutCalling) {
    g_driverTable.writeUsbDev = nullptr;
    EXPECT_EQ(SendCmd(0, 0, nullptr), 0);
    EXPECT_TRUE(g_tracedResults.empty());
}

TEST(ConvertDialDigits, MapsEveryCharacterToOneByte) {
    std::string text = "0123456789*#pPbBcCaAdD,w";
    Bytes bytes(text.begin(), text.end());
    ConvertDialDigits(static_cast<int>(bytes.size()), bytes.data());
    EXPECT_EQ(bytes, (Bytes{0,    1,    2,    3,    4,    5,    6,   7,   8,   9,   0x0A, 0x0B,
                            0x0C, 0x0C, 0x0D, 0x0D, 0x0E, 0x0E, 'A', 'A', 'D', 'D', ',',  'W'}));
}

TEST(ConvertDialDigits, TouchesOnlyTheFirstNCharacters) {
    Bytes bytes = Text("12ab");
    ConvertDialDigits(2, bytes.data());
    EXPECT_EQ(bytes, (Bytes{1, 2, 'a', 'b'}));
}

TEST(SetDTMFDialTime, ClampsTo80Through150AndAlwaysAnswers80) {
    int saved = g_commandTable.dialTime.load();
    struct {
        int value;
        int stored;
    } cases[] = {{200, 150}, {151, 150}, {150, 150},    {100, 100},    {80, 80},
                 {79, 80},   {10, 80},   {INT_MIN, 80}, {INT_MAX, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SetDTMFDialTime(c.value), 80);
        EXPECT_EQ(g_commandTable.dialTime.load(), c.stored);
    }
    g_commandTable.dialTime.store(saved);
}

TEST(GetId, ReadsTheTableFromTheIdBytesOn) {
    struct {
        int position;
        int expected;
    } cases[] = {{0, 0x00}, {3, 0xE1}, {31, 0xEF}, {32, 0xEC}, {72, 0xB8}, {76, 'P'}, {199, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(g_GetID(c.position), c.expected);
    }
}

TEST(GetId, PositionsOutsideTheTableAnswerMinusOne) {
    for (int position : {-1, 200, 201, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(g_GetID(position), -1);
    }
}

}  // namespace
