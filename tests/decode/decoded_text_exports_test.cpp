// SPDX-License-Identifier: MIT
// ReadCallId, ReadCIDName and ReadStatus: the host's readers of the first device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "tests/decode/decoder_fixture.h"

namespace {

TEST_F(DecoderTest, ReadCallIdCopiesTheNumberWithoutZero) {
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    unsigned char out[128];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(ReadCallId(out), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "1225143013800555");
    EXPECT_EQ(out[16], 0xAA);
    EXPECT_EQ(ReadCIDName(out), 0);
}

TEST_F(DecoderTest, ReadersWithoutDecodeBufferOrBuffer) {
    Receive("FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55");
    unsigned char out[128];
    EXPECT_EQ(ReadCallId(nullptr), 0);
    EXPECT_EQ(ReadCIDName(nullptr), 0);
    noDecodeBuffer_ = true;
    EXPECT_EQ(ReadCallId(out), 0);
    EXPECT_EQ(ReadCIDName(out), 0);
    g_driverTable.getDecodeBuff = nullptr;
    EXPECT_EQ(ReadCallId(out), 0);
    EXPECT_EQ(ReadCIDName(out), 0);
}

TEST_F(DecoderTest, ReadersCutLengthsTheHostHasSpoiled) {
    // The buffer is reachable by the host; a length beyond its field copies only the field.
    buffer_.numberLength = 100000;
    buffer_.nameLength = 500;
    unsigned char out[128];
    EXPECT_EQ(ReadCallId(out), 128);
    EXPECT_EQ(ReadCIDName(out), 32);
    buffer_.numberLength = -4;
    EXPECT_EQ(ReadCallId(out), 0);
}

TEST_F(DecoderTest, ReadStatusTakesRawBytesOfTheFirstDevice) {
    Queue("FF 02 AB 06 12");
    unsigned char out[512];
    EXPECT_EQ(ReadStatus(1, out), 5);
    EXPECT_EQ(HexText(out, 5), "FF 02 AB 06 12");
    ASSERT_EQ(readCalls_.size(), 1u);
    EXPECT_EQ(readCalls_[0].index, -3);
    EXPECT_EQ(readCalls_[0].capacity, 512);
    EXPECT_EQ(readCalls_[0].timeoutMs, 100);
    // What ReadStatus took never reaches the decoder.
    EXPECT_EQ(Receive(), 1);
    EXPECT_TRUE(Events().empty());
}

TEST_F(DecoderTest, ReadStatusReturnsZeroWithoutReading) {
    Queue("FF 01 E5");
    unsigned char out[512];
    EXPECT_EQ(ReadStatus(0, out), 0);
    EXPECT_EQ(ReadStatus(0x100, out), 0);  // only the low byte counts
    EXPECT_EQ(ReadStatus(1, nullptr), 0);
    EXPECT_TRUE(readCalls_.empty());
    EXPECT_EQ(ReadStatus(0x101, out), 3);
}

TEST_F(DecoderTest, ReadStatusWhenTheReadGivesNothing) {
    unsigned char out[512];
    EXPECT_EQ(ReadStatus(1, out), 0);
    readResultWhenEmpty_ = -1;
    EXPECT_EQ(ReadStatus(1, out), 0);
    g_driverTable.readUsbDev = nullptr;
    EXPECT_EQ(ReadStatus(1, out), 0);
}

}  // namespace

namespace {

// The host reads the text on its own thread while the decoder rewrites it; under TSan this shows
// that the shared fields are only touched atomically. A torn text is possible, an overrun not.
TEST_F(DecoderTest, HostReadsWhileTheDecoderWrites) {
    std::atomic<bool> done{false};
    std::thread host([&done] {
        unsigned char out[128];
        while (!done.load()) {
            int n = ReadCallId(out);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 128);
            ASSERT_EQ(ReadCIDName(out), 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        Receive(i % 2 == 0 ? "FF 0B D1 00 10 0C 19 0E 1E 13 80 05 55" : "FF 04 83 12 34 5F");
    }
    done = true;
    host.join();
    EXPECT_EQ(Events().size(), 200u);
}

}  // namespace
