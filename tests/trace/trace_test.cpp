// SPDX-License-Identifier: MIT
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_output.h"

namespace {

TEST(TraceLog, AppendsNewlineEvenAfterOwnNewline) {
    PlatformCapture capture;
    TraceLog("Read ticks %d\n", 5);
    ASSERT_EQ(capture.DebugLines().size(), 1u);
    EXPECT_EQ(capture.DebugLines()[0], "Read ticks 5\n\n");
}

TEST(TraceLog, TextOf4095CharactersOrMoreBecomesEmptyLine) {
    PlatformCapture capture;
    std::string fits(4094, 'a');
    std::string tooLong(4095, 'b');
    TraceLog("%s", fits.c_str());
    TraceLog("%s", tooLong.c_str());
    auto lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fits + "\n");
    EXPECT_EQ(lines[1], "\n");
}

TEST(TraceLogTagged, PrefixCarriesTickTagAndLine) {
    PlatformCapture capture;
    capture.SetTick(1234);
    TraceLogTagged("write_device", 381, "%s\n", "va8258: 01");
    ASSERT_EQ(capture.DebugLines().size(), 1u);
    EXPECT_EQ(capture.DebugLines()[0], "[1234-write_device.381]: va8258: 01\n\n");
}

TEST(TraceLogTagged, OverlongLineIsCutAndStillEndsInNewline) {
    PlatformCapture capture;
    std::string huge(3000, 'x');
    TraceLogTagged("va8258_w", 295, "%s", huge.c_str());
    std::string line = capture.DebugLines().at(0);
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.back(), '\n');
}

// Expected dump lines built column by column, so the layout is checked to the column.
std::string FirstLine(const std::string& hex, const std::string& count, const std::string& chars) {
    std::string field(80, ' ');
    field.replace(0, hex.size(), hex);
    field.replace(48, count.size(), count);
    field.replace(53, chars.size(), chars);
    return ">" + field.substr(0, 53 + chars.size()) + "\r\n\n";
}

std::string LaterLine(const std::string& hex, const std::string& chars) {
    std::string field(80, ' ');
    field.replace(0, hex.size(), hex);
    field.replace(52, chars.size(), chars);
    return "|" + field.substr(0, 52 + chars.size()) + "\r\n\n";
}

TEST(TraceHexDump, EmptyDumpWritesOnlyEndLine) {
    PlatformCapture capture;
    TraceHexDump(nullptr, 0);
    TraceHexDump(reinterpret_cast<const unsigned char*>("x"), 0);
    auto lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "---\r\n\n");
    EXPECT_EQ(lines[1], "---\r\n\n");
}

TEST(TraceHexDump, ShortLineLayout) {
    PlatformCapture capture;
    const unsigned char bytes[] = {0x41, 0x42, 0x0D};
    TraceHexDump(bytes, 3);
    auto lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], FirstLine("41,42,0D,", "003 ", "AB "));
    EXPECT_EQ(lines[1], "---\r\n\n");
}

TEST(TraceHexDump, SixteenBytesGiveOneLineAndNoEmptyContinuation) {
    PlatformCapture capture;
    unsigned char bytes[16];
    std::string hex, chars;
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(0x30 + i);
        char field[4];
        snprintf(field, sizeof field, "%02X,", bytes[i]);
        hex += field;
        chars += static_cast<char>(bytes[i]);
    }
    TraceHexDump(bytes, 16);
    auto lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], FirstLine(hex, "010 ", chars));
    EXPECT_EQ(lines[0].size(), 1u + 69u + 3u);
}

TEST(TraceHexDump, SeventeenthByteStartsContinuationLineAtColumn52) {
    PlatformCapture capture;
    unsigned char bytes[17];
    for (int i = 0; i < 17; ++i) {
        bytes[i] = 0x7F;  // not printable: shown as space
    }
    bytes[16] = 'Z';
    TraceHexDump(bytes, 17);
    auto lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 3u);
    std::string hex16;
    for (int i = 0; i < 16; ++i) {
        hex16 += "7F,";
    }
    EXPECT_EQ(lines[0], FirstLine(hex16, "011 ", std::string(16, ' ')));
    EXPECT_EQ(lines[1], LaterLine("5A,", "Z"));
    EXPECT_EQ(lines[2], "---\r\n\n");
}

TEST(TraceEnabled, IsAPlainSwitch) {
    SetTraceEnabled(1);
    EXPECT_EQ(TraceEnabled(), 1);
    SetTraceEnabled(0);
    EXPECT_EQ(TraceEnabled(), 0);
}

}  // namespace
