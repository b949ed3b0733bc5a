// SPDX-License-Identifier: MIT
// The decode sink: every event of the decoder goes to the one sink given, with the device it
// was decoded for, in the order of the frames; ReceiveCallback hands its slot number to a sink
// that resolves devices itself; a text read tells the sink when a release waits for one.
#include "decode/decode_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/event_outbox.h"
#include "decode/receive_callback.h"
#include "tests/decode/decoder_fixture.h"

namespace {

struct SunkEvent {
    int32_t code;
    intptr_t value;
    std::string text;  // empty for an event without text
    int32_t textKind;  // 0 for an event without text
    const LbDecodeBuffer* buffer;
    int index;
};

std::vector<SunkEvent> g_sunk;
std::vector<int> g_decodedIndexes;
int g_textReads = 0;

void RecordEvent(const DecodeTarget* target, int32_t code, intptr_t value) {
    g_sunk.push_back({code, value, "", 0, target->buffer, target->index});
}

void RecordTextEvent(const DecodeTarget* target, int32_t code, const DecodedText& text,
                     int32_t textKind) {
    g_sunk.push_back({code, text.length, std::string(text.text, static_cast<size_t>(text.length)),
                      textKind, target->buffer, target->index});
}

int RecordDecodeIndex(int index) {
    g_decodedIndexes.push_back(index);
    return 7;
}

void RecordTextRead() {
    ++g_textReads;
}

const DecodeSink kRecordingSink = {RecordEvent, RecordTextEvent, nullptr, RecordTextRead};
const DecodeSink kResolvingSink = {RecordEvent, RecordTextEvent, RecordDecodeIndex, nullptr};

class DecodeSinkTest : public DecoderTest {
protected:
    void SetUp() override {
        DecoderTest::SetUp();
        g_sunk.clear();
        g_decodedIndexes.clear();
        g_textReads = 0;
        SetDecodeSink(&kRecordingSink);
    }
};

struct SinkCase {
    const char* name;
    const char* bytes;
    std::vector<SunkEvent> events;  // buffer and index are checked apart
};

const SinkCase kSinkCases[] = {
    {"Status", "FF 01 E5", {{11, 0, "", 0, nullptr, 0}}},
    {"Pattern", "FF 02 81 07", {{28, 7, "", 0, nullptr, 0}}},
    {"CallerIdClearsTheName",
     "FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55",
     {{14, 16, "1225143013800555", 1, nullptr, 0}}},
    {"DeviceInfoKeepsTheName", "FF 03 84 AB CD", {{36, 4, "ABCD", 2, nullptr, 0}}},
    {"ClearingFrameOnlyStoresThenUnknown",
     "FF 03 82 01 02",
     {{kOutboxStoreOnly, 0, "", 2, nullptr, 0}, {255, 0, "", 0, nullptr, 0}}},
    {"TwoFramesInOrder",
     "FF 01 E7 FF 01 E8",
     {{5, 0, "", 0, nullptr, 0}, {6, 0, "", 0, nullptr, 0}}},
};

class SinkCases : public DecodeSinkTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(SinkCases, EveryEventGoesToTheGivenSinkAndNoneToTheWindow) {
    const SinkCase& c = GetParam();
    Receive(c.bytes);
    ASSERT_EQ(g_sunk.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(g_sunk[i].code, c.events[i].code);
        EXPECT_EQ(g_sunk[i].value, c.events[i].value);
        EXPECT_EQ(g_sunk[i].text, c.events[i].text);
        EXPECT_EQ(g_sunk[i].textKind, c.events[i].textKind);
        EXPECT_EQ(g_sunk[i].buffer, &buffer_);
        EXPECT_EQ(g_sunk[i].index, kSlot);
    }
    EXPECT_TRUE(Events().empty());
    // The sink stores the text: the decoder itself leaves the decode buffer's text alone.
    EXPECT_EQ(buffer_.numberLength, 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, SinkCases, ::testing::ValuesIn(kSinkCases),
                         [](const ::testing::TestParamInfo<SinkCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DecodeSinkTest, ASinkThatResolvesDevicesGetsTheSlotNumberAndNothingIsRead) {
    SetDecodeSink(&kResolvingSink);
    Queue("FF 01 E5");
    EXPECT_EQ(ReceiveCallback(kSlot), 7);
    EXPECT_EQ(g_decodedIndexes, std::vector<int>{kSlot});
    EXPECT_TRUE(readCalls_.empty());
    EXPECT_TRUE(g_sunk.empty());
}

TEST_F(DecodeSinkTest, WithoutAGivenSinkEachEventIsPostedAtOnceWithItsText) {
    SetDecodeSink(nullptr);
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    EXPECT_TRUE(g_sunk.empty());
    EXPECT_EQ(Events(), (std::vector<Event>{{14, 16}}));
    EXPECT_EQ(buffer_.numberLength, 16);
}

TEST_F(DecodeSinkTest, ATextReadTellsTheSinkOnceWhileAReleaseWaitsForIt) {
    unsigned char out[LB_TEXT_CAPACITY];
    ReadCallId(out);
    EXPECT_EQ(g_textReads, 0);
    g_releaseOnRead.store(true);
    ReadCallId(out);
    ReadCIDName(out);
    EXPECT_EQ(g_textReads, 1);
    EXPECT_FALSE(g_releaseOnRead.load());
}

}  // namespace
