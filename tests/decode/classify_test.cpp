// SPDX-License-Identifier: MIT
// Which event each frame becomes, through the whole receive path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/value_rules.h"
#include "protocol/command_table.h"
#include "tests/decode/decoder_fixture.h"

namespace {

struct ClassifyCase {
    const char* name;
    const char* frame;  // one read
    std::vector<Event> events;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << c.frame;
}

class Classify : public DecoderTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classify, PostsEvents) {
    EXPECT_EQ(Receive(GetParam().frame), 1);
    EXPECT_EQ(Events(), GetParam().events);
    EXPECT_EQ(Held(), "");
}

#define CASE(name, frame, ...)            \
    ClassifyCase {                        \
        name, frame, std::vector<Event> { \
            __VA_ARGS__                   \
        }                                 \
    }

INSTANTIATE_TEST_SUITE_P(
    StatusFrames, Classify,
    ::testing::Values(CASE("E3", "FF 01 E3", {7, 0}), CASE("E4", "FF 01 E4", {8, 0}),
                      CASE("E7", "FF 01 E7", {5, 0}), CASE("E8", "FF 01 E8", {6, 0}),
                      CASE("E9", "FF 01 E9", {9, 0}), CASE("EA", "FF 01 EA", {10, 0}),
                      CASE("D3", "FF 01 D3", {15, 0}), CASE("EB", "FF 01 EB", {22, 0}),
                      CASE("E5", "FF 01 E5", {11, 0}), CASE("D7", "FF 01 D7", {27, 0}),
                      CASE("E6", "FF 01 E6", {29, 0}), CASE("ED", "FF 01 ED", {31, 0}),
                      CASE("EE", "FF 01 EE", {32, 0}), CASE("EF", "FF 01 EF", {33, 0}),
                      CASE("HandsFreeLongForm", "FF 02 F8 E4", {8, 0}),
                      CASE("HandsFreeLongFormAnyLength", "FF 05 F8 E4 01 02 03", {8, 0}),
                      CASE("UnlistedStatus", "FF 01 99", {255, 0}),
                      CASE("StatusByteNeedsLengthOne", "FF 02 E3 00", {255, 0}),
                      CASE("StatusByteLongerFrame", "FF 03 E5 00 00", {255, 0})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PatternFrames, Classify,
    ::testing::Values(
        CASE("KeyFirst", "FF 02 E1 EC", {12, 0}), CASE("KeySecond", "FF 02 E1 7D", {12, 1}),
        CASE("KeyLast", "FF 02 E1 B8", {12, 40}), CASE("KeyUnlisted", "FF 02 E1 00", {12, 255}),
        CASE("Status00", "FF 02 AB 00", {13, 0}), CASE("Status02", "FF 02 AB 02", {13, 1}),
        CASE("Status06", "FF 02 AB 06", {13, 2}), CASE("Status07", "FF 02 AB 07", {13, 3}),
        CASE("StatusOther", "FF 02 AB 01", {13, 255}), CASE("Version", "FF 02 81 23", {28, 0x23}),
        CASE("DtmfDigit", "FF 02 D8 07", {16, 7}), CASE("DtmfZero", "FF 02 D8 00", {16, 0}),
        CASE("Dtmf10", "FF 02 D8 0A", {16, 41}), CASE("Dtmf11", "FF 02 D8 0B", {16, 42}),
        CASE("Dtmf12", "FF 02 D8 0C", {16, 46}), CASE("Dtmf13", "FF 02 D8 0D", {16, 44}),
        CASE("Dtmf14", "FF 02 D8 0E", {16, 45}), CASE("Dtmf15", "FF 02 D8 0F", {16, 255}),
        CASE("DtmfHigh", "FF 02 D8 90", {16, 255}),
        CASE("ParallelDialling", "FF 02 D9 0C", {34, 46}), CASE("Redial", "FF 02 EC 05", {30, 5}),
        CASE("Hardware00", "FF 02 85 00", {37, 1}), CASE("Hardware01", "FF 02 85 01", {37, 2}),
        CASE("Hardware82", "FF 02 85 82", {37, 3}), CASE("Hardware83", "FF 02 85 83", {37, 4}),
        CASE("Hardware84", "FF 02 85 84", {37, 5}), CASE("HardwareOther", "FF 02 85 FE", {37, 0}),
        CASE("Volume", "FF 02 5C 10", {38, 0x10}), CASE("VerifySetting", "FF 02 82 07", {39, 7}),
        CASE("PatternNeedsLengthTwo", "FF 03 E1 EC 00", {255, 0})),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    OtherFrames, Classify,
    ::testing::Values(CASE("IncomingCallWithoutNumber", "FF 01 D1", {14, 0}),
                      CASE("ShortVerificationIsUnknown", "FF 06 88 10 20 30 40 50", {255, 0}),
                      CASE("TwoFramesInOrder", "FF 01 E5 FF 02 E1 7D", {11, 0}, {12, 1}),
                      CASE("AbandonedFrameYieldsNothing", "FF 03 D1 FF 01 E3", {7, 0}),
                      CASE("ZeroLengthFrameDropped", "FF 00 FF 01 E9", {9, 0}),
                      CASE("RepairedKeyLostToNextLead", "FF 02 F8 E1 FF 01 E3", {7, 0})),
    [](const auto& info) { return std::string(info.param.name); });

#undef CASE

TEST_F(DecoderTest, UnknownFrameIsTraced) {
    Receive("FF 01 99");
    EXPECT_NE(Trace().find("unkown??\n\n"), std::string::npos);
}

TEST_F(DecoderTest, VerificationResultPostsBlockAddressThenUnknown) {
    const intptr_t block = reinterpret_cast<intptr_t>(&g_verificationBlock);
    struct {
        const char* frame;
        uint8_t expected[5];
    } cases[] = {
        {"FF 07 88 10 20 30 40 50 1F", {0x11, 0x21, 0x31, 0x41, 0x51}},
        {"FF 07 88 10 20 30 40 50 04", {0x10, 0x20, 0x31, 0x40, 0x50}},
        {"FF 09 88 10 20 30 40 50 E0 FE FE", {0x10, 0x20, 0x30, 0x40, 0x50}},
    };
    for (const auto& c : cases) {
        capture_.Clear();
        Receive(c.frame);
        EXPECT_EQ(Events(), (std::vector<Event>{{40, block}, {255, 0}})) << c.frame;
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(g_verificationBlock.bytes[k].load(), c.expected[k]) << c.frame << " " << k;
        }
    }
}

TEST_F(DecoderTest, KeyNumbersFollowTheCommandTable) {
    // Every default key code maps to its position; a factory change is seen at once.
    for (int number = 0; number < kKeyCodeCount; ++number) {
        EXPECT_EQ(FindKeyNumber(g_commandTable.bytes[kKeyCodesPosition + number]), number);
    }
    g_commandTable.bytes[kKeyCodesPosition + 5] = 0x42;
    Receive("FF 02 E1 42");
    EXPECT_EQ(Events(), (std::vector<Event>{{12, 5}}));
}

TEST_F(DecoderTest, RepairedKeyFrameComesAfterTheNextRead) {
    Receive("FF 02 F8 E1 7D");
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Held(), "FF 02 E1 7D");
    capture_.AdvanceTick(20);
    Receive("FF 01 E5");
    EXPECT_EQ(Events(), (std::vector<Event>{{12, 1}, {11, 0}}));
    EXPECT_EQ(Held(), "");
}

}  // namespace
