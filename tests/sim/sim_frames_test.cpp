// SPDX-License-Identifier: MIT
// The frames the simulated box builds from what an event means, against the box's own frames.
#include "api/sim_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Compares the frames built from a time stamp and a number with the expected bytes, and checks
// which inputs are refused. A frame starts with 0xFF, then a byte that counts everything after
// itself, then the type. The builders write into the caller's buffer and return the length, or -1
// on refusal, which Built turns into an empty vector that matches no expected frame.
Bytes Built(int length, const unsigned char* frame) {
    return length < 0 ? Bytes{} : Bytes(frame, frame + length);
}

// The stamp is stored as four binary bytes, so 12251430 becomes 0C 19 0E 1E. Digits are packed two
// to a byte. The byte before the stamp holds the digit count plus 2 in decimal nibbles: 8 digits
// give 0x10, 7 give 0x09.
TEST(SimFrames, CallerIdsAndUploadsAsTheBoxSendsThem) {
    struct Case {
        const char* name;
        unsigned char type;
        const char* stamp;
        const char* number;
        Bytes frame;
    };
    const Case cases[] = {
        {"caller ID, even digits",
         0xD1,
         "12251430",
         "13800555",
         {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55}},
        {"odd digits end with an F nibble",
         0xD1,
         "12251430",
         "1380055",
         {0xFF, 0x0B, 0xD1, 0x00, 0x09, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, 0x05, 0x5F}},
        {"no digits: one byte more keeps the long form",
         0xD1,
         "01020304",
         "",
         {0xFF, 0x08, 0xD1, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0xF0}},
        {"missed call upload",
         0xD4,
         "12251430",
         "10",
         {0xFF, 0x08, 0xD4, 0x00, 0x04, 0x0C, 0x19, 0x0E, 0x1E, 0x10}},
    };
    for (const Case& c : cases) {
        unsigned char frame[kSimFrameCapacity];
        EXPECT_EQ(Built(SimCallFrame(c.type, c.stamp, c.number, frame), frame), c.frame) << c.name;
    }
}

// These frames have no digit count; seven zero bytes follow the number instead. Symbols take the
// nibbles above 9, so 13*#5 packs as 13 AB 5F, with F filling the odd half. The length is then 1 +
// 4 + 3 + 7 = 15, or 0x0F.
TEST(SimFrames, DialledNumbersCarryTheirSymbolsAndTheZeroTail) {
    unsigned char frame[kSimFrameCapacity];
    EXPECT_EQ(Built(SimDialledFrame("12251430", "13800555", frame), frame),
              (Bytes{0xFF, 0x10, 0xD6, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55, 0, 0, 0, 0,
                     0, 0, 0}));
    EXPECT_EQ(
        Built(SimDialledFrame("12251430", "13*#5", frame), frame),
        (Bytes{0xFF, 0x0F, 0xD6, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0xAB, 0x5F, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Built(SimDialledFrame("12251430", "pbc", frame), frame),
              (Bytes{0xFF, 0x0E, 0xD6, 0x0C, 0x19, 0x0E, 0x1E, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SimFrames, RefusesWhatNoFrameCanCarry) {
    unsigned char frame[kSimFrameCapacity];
    // Null, empty, one digit short, one digit too many, and a letter among the digits.
    const char* badStamps[] = {nullptr, "", "1225143", "122514301", "1225x430"};
    for (const char* stamp : badStamps) {
        EXPECT_EQ(SimCallFrame(0xD1, stamp, "1", frame), -1) << (stamp ? stamp : "null");
        EXPECT_EQ(SimDialledFrame(stamp, "1", frame), -1) << (stamp ? stamp : "null");
    }
    EXPECT_EQ(SimCallFrame(0xD1, "12251430", nullptr, frame), -1);
    EXPECT_EQ(SimCallFrame(0xD1, "12251430", "12*4", frame), -1);  // a caller ID is digits
    EXPECT_EQ(SimDialledFrame("12251430", "12-4", frame), -1);
    // The longest number that fits: 97 + 2 is 99, the most two decimal nibbles can hold, so one
    // more digit is refused below.
    std::string longest(97, '7');
    EXPECT_GT(SimCallFrame(0xD1, "12251430", longest.c_str(), frame), 0);
    EXPECT_EQ(frame[4], 0x99);  // 97 digits + 2
    // Covers every byte after the lead, since 0xFF may stand only at the start of a frame.
    for (int i = 1; i < frame[1] + 2; ++i) {
        EXPECT_NE(frame[i], 0xFF) << "byte " << i;
    }
    EXPECT_EQ(SimCallFrame(0xD1, "12251430", (longest + "7").c_str(), frame), -1);
    // Dialled numbers have a lower limit: 41 digits are refused here, while a caller ID takes 97.
    EXPECT_EQ(SimDialledFrame("12251430", std::string(41, '1').c_str(), frame), -1);
}

TEST(SimFrames, WholeFramesOnly) {
    const unsigned char ring[] = {0xFF, 0x01, 0xE5};
    const unsigned char wrongLength[] = {0xFF, 0x02, 0xE5};
    // The length byte is right here, so only the second 0xFF makes the frame invalid.
    const unsigned char leadInside[] = {0xFF, 0x02, 0xFF, 0x01};
    const unsigned char noLead[] = {0x00, 0x01, 0xE5};
    EXPECT_TRUE(SimIsFrame(ring, 3));
    EXPECT_FALSE(SimIsFrame(wrongLength, 3));
    EXPECT_FALSE(SimIsFrame(leadInside, 4));
    EXPECT_FALSE(SimIsFrame(noLead, 3));
    EXPECT_FALSE(SimIsFrame(ring, 2));
    EXPECT_FALSE(SimIsFrame(nullptr, 3));
    // Star and hash give 10 and 11, the same values as their A and B nibbles in dialled frames.
    EXPECT_EQ(SimDtmfCode('*'), 10);
    EXPECT_EQ(SimDtmfCode('#'), 11);
    EXPECT_EQ(SimDtmfCode('7'), 7);
    EXPECT_EQ(SimDtmfCode('A'), -1);
}

}  // namespace
