// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/frame_extract.h"
#include "tests/decode/decoder_fixture.h"

namespace {

struct Held {
    LbDecodeBuffer buffer;
    explicit Held(const std::vector<uint8_t>& bytes) {
        std::memset(&buffer, 0, sizeof buffer);
        std::memcpy(buffer.assembly, bytes.data(), bytes.size());
        buffer.assembledLength = static_cast<int>(bytes.size());
    }
    std::string Remaining() const { return HexText(buffer.assembly, buffer.assembledLength); }
};

struct ExtractCase {
    const char* name;
    const char* held;
    const char* frame;      // empty: no frame
    const char* remaining;  // assembled bytes afterwards
};

void PrintTo(const ExtractCase& c, std::ostream* os) {
    *os << c.held;
}

class ExtractFrameCases : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractFrameCases, CutsFrameAndConsumes) {
    const ExtractCase& c = GetParam();
    Held held(Hex(c.held));
    uint8_t out[512];
    std::memset(out, 0xAA, sizeof out);
    int length = ExtractFrame(out, 512, held.buffer.assembly, &held.buffer);
    std::vector<uint8_t> expected = Hex(c.frame);
    ASSERT_EQ(length, static_cast<int>(expected.size()));
    EXPECT_EQ(HexText(out, length), c.frame);
    if (length > 0) {
        EXPECT_EQ(out[length], 0) << "a zero byte follows the frame";
    }
    EXPECT_EQ(held.Remaining(), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractFrameCases,
    ::testing::Values(
        ExtractCase{"StatusFrame", "FF 01 E3", "FF 01 E3", ""},
        ExtractCase{"LeadRunCountsAsOne", "FF FF FF 01 E5", "FF 01 E5", ""},
        ExtractCase{"BytesBeforeLeadGoWithFrame", "12 34 FF 01 E7", "FF 01 E7", ""},
        ExtractCase{"IncompleteConsumesNothing", "12 34 FF 01", "", "12 34 FF 01"},
        ExtractCase{"NoLeadConsumesNothing", "12 34", "", "12 34"},
        ExtractCase{"LoneLead", "FF", "", "FF"},
        ExtractCase{"LeadRunAtEnd", "12 FF FF", "", "12 FF FF"},
        ExtractCase{"NewLeadAbandonsFrame", "FF 03 D1 FF 01 E3", "FF 01 E3", ""},
        ExtractCase{"ZeroLengthDropped", "FF 00 FF 01 E9", "FF 01 E9", ""},
        ExtractCase{"ZeroLengthWithoutLeadKeepsZero", "FF 00 12", "", "00 12"},
        ExtractCase{"TrailingBytesUpToNextLeadDropped", "FF 01 E3 12 FF 01", "FF 01 E3", "FF 01"},
        ExtractCase{"TrailingBytesWithoutLeadStay", "FF 01 E3 12 34", "FF 01 E3", "12 34"},
        ExtractCase{"FirstOfTwoFrames", "FF 01 E3 FF 01 E5", "FF 01 E3", "FF 01 E5"},
        ExtractCase{"RepairWaitsForNextPass", "FF 02 F8 E1 7D", "", "FF 02 E1 7D"},
        ExtractCase{"RepairBeforeValueArrives", "FF 02 F8 E1", "", "FF 02 E1"},
        ExtractCase{"RepairedFrameAbandonedByLead", "FF 02 F8 E1 FF 01 E3", "FF 01 E3", ""},
        ExtractCase{"NoRepairWithoutE1Yet", "FF 02 F8", "", "FF 02 F8"},
        ExtractCase{"NoRepairForOtherLength", "FF 03 F8 E1 7D", "FF 03 F8 E1 7D", ""},
        ExtractCase{"NoRepairForOtherType", "FF 02 F8 E4", "FF 02 F8 E4", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractFrame, RepairedFrameIsTakenOnTheNextPass) {
    Held held(Hex("FF 02 F8 E1 7D"));
    uint8_t out[512];
    ASSERT_EQ(ExtractFrame(out, 512, held.buffer.assembly, &held.buffer), 0);
    ASSERT_EQ(ExtractFrame(out, 512, held.buffer.assembly, &held.buffer), 4);
    EXPECT_EQ(HexText(out, 4), "FF 02 E1 7D");
    EXPECT_EQ(held.Remaining(), "");
}

TEST(ExtractFrame, LongestFrameFillsTheWholeArea) {
    std::vector<uint8_t> bytes = {0xFF, 0xFE};
    bytes.resize(256, 0x33);
    Held held(bytes);
    uint8_t out[512];
    ASSERT_EQ(ExtractFrame(out, 512, held.buffer.assembly, &held.buffer), 256);
    EXPECT_EQ(out[255], 0x33);
    EXPECT_EQ(out[256], 0);
    EXPECT_EQ(held.buffer.assembledLength, 0);
}

TEST(ExtractFrame, FrameMustFitWithItsZeroByte) {
    uint8_t out[8];
    Held tight(Hex("FF 02 E1 7D"));
    EXPECT_EQ(ExtractFrame(out, 4, tight.buffer.assembly, &tight.buffer), 0);
    EXPECT_EQ(tight.Remaining(), "FF 02 E1 7D");
    EXPECT_EQ(ExtractFrame(out, 5, tight.buffer.assembly, &tight.buffer), 4);
}

TEST(ExtractFrame, RejectsMissingOrInconsistentInput) {
    uint8_t out[512];
    Held held(Hex("FF 01 E3"));
    EXPECT_EQ(ExtractFrame(nullptr, 512, held.buffer.assembly, &held.buffer), 0);
    EXPECT_EQ(ExtractFrame(out, 512, nullptr, &held.buffer), 0);
    EXPECT_EQ(ExtractFrame(out, 512, held.buffer.assembly, nullptr), 0);
    EXPECT_EQ(ExtractFrame(out, 0, held.buffer.assembly, &held.buffer), 0);
    for (int bad : {-1, 257, 100000}) {
        held.buffer.assembledLength = bad;
        EXPECT_EQ(ExtractFrame(out, 512, held.buffer.assembly, &held.buffer), 0) << bad;
    }
}

}  // namespace
