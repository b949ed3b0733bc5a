// SPDX-License-Identifier: MIT
// Caller ID, number uploads and device-information texts, as the host reads them back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/command_table.h"
#include "protocol/event_names.h"
#include "tests/decode/decoder_fixture.h"

namespace {

struct TextCase {
    const char* name;
    const char* frame;
    int code;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.frame;
}

class CallerText : public DecoderTest, public ::testing::WithParamInterface<TextCase> {
protected:
    std::string ReadBack() {
        unsigned char out[128];
        std::memset(out, 0xAA, sizeof out);
        int n = ReadCallId(out);
        return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    }
};

TEST_P(CallerText, DecodesTextAndPostsItsLength) {
    const TextCase& c = GetParam();
    Receive(c.frame);
    const intptr_t length = static_cast<intptr_t>(std::strlen(c.text));
    EXPECT_EQ(Events(), (std::vector<Event>{{c.code, length}}));
    EXPECT_EQ(ReadBack(), c.text);
    EXPECT_EQ(buffer_.numberLength, length);
    EXPECT_EQ(buffer_.numberText[length], 0);
    EXPECT_EQ(buffer_.nameLength, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CallerId, CallerText,
    ::testing::Values(
        TextCase{"LongForm", "FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55", 14, "1225143013800555"},
        TextCase{"LongFormEndNibble", "FF 0B D1 00 12 0C 19 0E 1E 13 80 05 5F", 14,
                 "122514301380055"},
        TextCase{"LongFormCountZero", "FF 09 D1 00 00 0C 19 0E 1E 13 80", 14, "12251430"},
        TextCase{"LongFormStampAboveNine", "FF 09 D1 00 00 7B 19 0E 1E 13 80", 14, "93251430"},
        TextCase{"SecondIncomingType", "FF 0B D2 00 10 0C 19 0E 1E 13 80 05 55", 14,
                 "1225143013800555"},
        TextCase{"MissedUpload", "FF 0B D4 00 10 0C 19 0E 1E 13 80 05 55", 24, "1225143013800555"},
        TextCase{"AnsweredUpload", "FF 0B D5 00 10 0C 19 0E 1E 13 80 05 55", 25,
                 "1225143013800555"},
        TextCase{"NoNumberLetterP", "FF 03 D1 EE 50", 14, "12251430P"},
        TextCase{"NoNumberLetterO", "FF 03 D4 EE 4F", 24, "12251430O"},
        TextCase{"NoNumberLetterE", "FF 03 D1 EE 45", 14, "12251430E"},
        TextCase{"NoNumberUnlistedLetter", "FF 03 D1 EE 58", 14, ""},
        TextCase{"NoNumberWithoutMarker", "FF 03 D1 00 50", 14, ""},
        TextCase{"NoNumberBare", "FF 01 D1", 14, ""},
        TextCase{"NoNumberMarkerWithoutLetter", "FF 02 D1 EE", 14, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DialledNumber, CallerText,
    ::testing::Values(TextCase{"Digits", "FF 10 D6 0C 19 0E 1E 13 80 05 55 00 00 00 00 00 00 00",
                               26, "1225143013800555"},
                      TextCase{"StarAndHash",
                               "FF 10 D6 0C 19 0E 1E 13 80 AB 55 00 00 00 00 00 00 00", 26,
                               "122514301380*#55"},
                      TextCase{"Letters", "FF 10 D6 0C 19 0E 1E CD E0 00 00 00 00 00 00 00 00 00",
                               26, "12251430PBC00000"},
                      TextCase{"EndNibble", "FF 10 D6 0C 19 0E 1E 13 F0 00 00 00 00 00 00 00 00 00",
                               26, "1225143013"},
                      TextCase{"StampOnly", "FF 05 D6 0C 19 0E 1E", 26, "12251430"},
                      TextCase{"StampAboveNine", "FF 05 D6 7B 19 0E 1E", 26, "13251430"},
                      // The last stamp byte is the zero that follows the frame.
                      TextCase{"StampCutShort", "FF 04 D6 0C 19 0E", 26, "12251400"},
                      TextCase{"TooShort", "FF 03 D6 0C 19", 26, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(DeviceInfo, CallerText,
                         ::testing::Values(TextCase{"ManufacturerDigits", "FF 04 83 12 34 5F", 35,
                                                    "12345"},
                                           TextCase{"SerialLetters", "FF 03 84 AB CD", 36, "ABCD"},
                                           TextCase{"SerialLetterE", "FF 02 84 E9", 36, "E9"},
                                           TextCase{"EmptyIsNull", "FF 01 83", 35, "NULL"},
                                           TextCase{"EndAtOnceIsNull", "FF 02 83 F0", 35, "NULL"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, CallerIdTraceLines) {
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    std::vector<std::string> lines = TraceLines();
    std::vector<std::string> heads;
    for (const std::string& line : lines) {
        heads.push_back(line.substr(0, 10));
    }
    const std::vector<std::string> expected = {
        "RX len 13,", "---\r\n\n",   "len:13\n",   "AnalyzeCal", ">0C,19,0E,",
        "---\r\n\n",  "Output:\n\n", ">31,32,32,", "---\r\n\n",  "DLL (msg:\xC0"};
    EXPECT_EQ(heads, expected);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines[3], "AnalyzeCallID:\n\n");
    // Only the bytes the frame holds are dumped, though the count asks for 16.
    EXPECT_EQ(lines[4].substr(49, 4), "008 ");
    EXPECT_EQ(lines[7].substr(49, 4), "010 ");
    EXPECT_EQ(lines[9], std::string("DLL (msg:") + EventStoredName(14) + ", 1225143013800555)\n\n");
}

TEST_F(DecoderTest, DialledNumberAndDeviceInfoTraces) {
    Receive("FF 05 D6 0C 19 0E 1E");
    EXPECT_EQ(TraceLines().back(),
              std::string("DLL (msg:") + EventStoredName(26) + ", 12251430)\n\n");
    EXPECT_EQ(Trace().find("len:"), std::string::npos);
    capture_.Clear();
    Receive("FF 04 83 12 34 5F");
    // RX len and the dump of what remains, nothing of the decoding itself.
    EXPECT_EQ(TraceLines().size(), 2u);
}

TEST_F(DecoderTest, NoNumberFormUsesLocalClock) {
    capture_.SetLocalTime(3, 7, 9, 5);
    Receive("FF 03 D1 EE 50");
    unsigned char out[128];
    ASSERT_EQ(ReadCallId(out), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "03070905P");
}

TEST_F(DecoderTest, LetterPairsFollowTheCommandTable) {
    // Factory settings may change the list; it ends at the first entry whose letter is 0.
    g_commandTable.bytes[kLetterPairsPosition + 2] = 0x33;
    g_commandTable.bytes[kLetterPairsPosition + 3] = 'Q';
    Receive("FF 03 D1 EE 33");
    EXPECT_EQ(Events(), (std::vector<Event>{{14, 9}}));
    capture_.Clear();
    g_commandTable.bytes[kLetterPairsPosition + 1] = 0;  // empty list
    Receive("FF 03 D1 EE 33");
    EXPECT_EQ(Events(), (std::vector<Event>{{14, 0}}));
}

TEST_F(DecoderTest, ClearingTypeEmptiesTextAndIsUnknown) {
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    capture_.Clear();
    Receive("FF 03 82 01 02");
    EXPECT_EQ(Events(), (std::vector<Event>{{255, 0}}));
    unsigned char out[128];
    EXPECT_EQ(ReadCallId(out), 0);
    for (uint8_t b : buffer_.numberText) {
        ASSERT_EQ(b, 0);
    }
}

TEST_F(DecoderTest, EveryCallerFrameClearsTheOldText) {
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    std::memset(buffer_.nameText, 'n', sizeof buffer_.nameText);
    buffer_.nameLength = 3;
    Receive("FF 01 D1");
    EXPECT_EQ(buffer_.numberLength, 0);
    for (uint8_t b : buffer_.numberText) {
        ASSERT_EQ(b, 0);
    }
    for (uint8_t b : buffer_.nameText) {
        ASSERT_EQ(b, 0);
    }
    unsigned char out[32];
    EXPECT_EQ(ReadCIDName(out), 0);
}

// Count and length bytes that promise more than the frame holds, or more than the number text
// takes: the text stops at the frame's end, and at 127 characters before its zero.
std::vector<uint8_t> LongestFrame(uint8_t type, std::vector<uint8_t> head, uint8_t fill) {
    std::vector<uint8_t> frame = {0xFF, 0xFE, type};
    frame.insert(frame.end(), head.begin(), head.end());
    frame.resize(256, fill);
    return frame;
}

TEST_F(DecoderTest, OverlongCountStopsAtTheFrameEnd) {
    // A long frame first, so that the frame buffer holds digits past the short frame's end.
    std::vector<uint8_t> bytes = LongestFrame(0xD6, {0x0C, 0x19, 0x0E, 0x1E}, 0x77);
    std::vector<uint8_t> shortFrame = Hex("FF 0B D1 00 99 0C 19 0E 1E 13 80 05 55");
    bytes.insert(bytes.end(), shortFrame.begin(), shortFrame.end());
    Queue(bytes);
    Receive();
    unsigned char out[128];
    int n = ReadCallId(out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)),
              "1225143013800555");
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1], (Event{14, 16}));
}

TEST_F(DecoderTest, OverlongTextsStopBeforeTheTextsZero) {
    struct {
        const char* name;
        std::vector<uint8_t> frame;
        int code;
    } cases[] = {
        {"CallerId", LongestFrame(0xD1, {0x00, 0xFE, 0x0C, 0x19, 0x0E, 0x1E}, 0x12), 14},
        {"DialledNumber", LongestFrame(0xD6, {0x0C, 0x19, 0x0E, 0x1E}, 0x34), 26},
        {"DeviceInfo", LongestFrame(0x84, {}, 0x56), 36},
    };
    for (const auto& c : cases) {
        std::memset(&buffer_, 0, sizeof buffer_);
        capture_.Clear();
        Queue(c.frame);
        Receive();
        EXPECT_EQ(Events(), (std::vector<Event>{{c.code, 127}})) << c.name;
        EXPECT_EQ(buffer_.numberLength, 127) << c.name;
        EXPECT_EQ(buffer_.numberText[127], 0) << c.name;
        EXPECT_EQ(buffer_.numberText[126], '0' + (c.frame.back() >> 4)) << c.name;
        EXPECT_EQ(buffer_.nameLength, 0) << c.name;
    }
}

}  // namespace
