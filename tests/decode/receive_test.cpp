// SPDX-License-Identifier: MIT
// The receive loop: reads, assembly across reads, the gap rule, traces and the area's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/receive_callback.h"
#include "tests/decode/decoder_fixture.h"
#include "trace/host_traces.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(DecoderTest, FrameSplitAcrossReadsIsJoined) {
    Receive("FF 01");
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Held(), "FF 01");
    capture_.AdvanceTick(100);
    capture_.Clear();
    Receive("E8");
    EXPECT_EQ(Events(), (std::vector<Event>{{6, 0}}));
    EXPECT_TRUE(Contains(Trace(), "RX len 3, 2 + 1\n\n"));
}

TEST_F(DecoderTest, GapRuleAtTheBoundary) {
    struct {
        uint32_t gap;
        bool joined;
    } cases[] = {{5000, true}, {5001, false}};
    for (const auto& c : cases) {
        std::memset(&buffer_, 0, sizeof buffer_);
        capture_.Clear();
        Receive("FF 01");
        capture_.AdvanceTick(c.gap);
        Receive("E8");
        if (c.joined) {
            EXPECT_EQ(Events(), (std::vector<Event>{{6, 0}})) << c.gap;
            EXPECT_FALSE(Contains(Trace(), "Timeout")) << c.gap;
            EXPECT_EQ(Held(), "");
        } else {
            EXPECT_TRUE(Events().empty()) << c.gap;
            EXPECT_TRUE(Contains(Trace(), "Timeout \n\n")) << c.gap;
            EXPECT_TRUE(Contains(Trace(), "RX len 1, 2 + 1\n\n")) << c.gap;
            // E8 has no lead byte in front of it and stays held.
            EXPECT_EQ(Held(), "E8");
        }
    }
}

TEST_F(DecoderTest, GapIsMeasuredAcrossTickWrap) {
    capture_.SetTick(0xFFFFFF00u);
    Receive("FF 01");
    capture_.SetTick(0x00000010u);  // 0x110 ms later
    Receive("E8");
    EXPECT_EQ(Events(), (std::vector<Event>{{6, 0}}));
}

TEST_F(DecoderTest, EveryDeliveringReadSetsTheTick) {
    Receive("FF 03");
    capture_.AdvanceTick(4000);
    Receive("D1");
    capture_.AdvanceTick(4000);  // 8000 ms after the first read, 4000 after the last
    Receive("EE 50");
    EXPECT_EQ(Events(), (std::vector<Event>{{14, 9}}));
    EXPECT_EQ(buffer_.lastReceiveTick, 9000u);
}

TEST_F(DecoderTest, AppendedReadDumpsAreaAboveEightBytes) {
    Receive("FF 05 D6 0C 19");  // fresh assembly: no dump even above eight bytes later
    EXPECT_FALSE(Contains(Trace(), ">"));
    capture_.Clear();
    Receive("0E 1E 12 34");  // 9 bytes held before the frame is cut: dumped
    std::vector<std::string> lines = TraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 28), ">FF,05,D6,0C,19,0E,1E,12,34,");
    EXPECT_EQ(lines[0].substr(49, 4), "009 ");
    EXPECT_TRUE(Contains(lines[2], "RX len 9, 5 + 4\n\n"));
}

TEST_F(DecoderTest, FreshReadAboveEightBytesIsNotDumped) {
    Receive("FF 01 E5 FF 01 E5 FF 01 E5");
    std::vector<std::string> lines = TraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "RX len 9, 0 + 9\n\n");
    EXPECT_EQ(Events().size(), 3u);
}

TEST_F(DecoderTest, EachFrameDumpsWhatRemains) {
    Receive("FF 01 E5 FF 01 E7");
    std::vector<std::string> lines = TraceLines();
    // RX len; dump of FF 01 E7 (line + end); dump of nothing (end only).
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].substr(0, 10), ">FF,01,E7,");
    EXPECT_EQ(lines[2], "---\r\n\n");
    EXPECT_EQ(lines[3], "---\r\n\n");
}

TEST_F(DecoderTest, ReceiveTraceCallbackSeesEveryRead) {
    static std::vector<std::string> seen;
    seen.clear();
    g_hostTraces.receive.store([](const unsigned char* bytes, int count) -> int {
        seen.push_back(HexText(bytes, count));
        return 0;
    });
    Queue("FF 01");
    Queue("E5");
    Receive();
    EXPECT_EQ(seen, (std::vector<std::string>{"FF 01", "E5"}));
}

TEST_F(DecoderTest, DrainsUntilAReadDeliversNothing) {
    Queue("FF 01 E5");
    Queue("FF 01");
    Queue("E7");
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(Events(), (std::vector<Event>{{11, 0}, {5, 0}}));
    ASSERT_EQ(readCalls_.size(), 4u);
    for (const ReadCall& call : readCalls_) {
        EXPECT_EQ(call.index, kSlot);
        EXPECT_EQ(call.timeoutMs, 100);
    }
}

TEST_F(DecoderTest, ResultWithoutDecodeBufferOrDevice) {
    noDecodeBuffer_ = true;
    Queue("FF 01 E5");
    EXPECT_EQ(Receive(), 0);
    EXPECT_TRUE(readCalls_.empty());
    noDecodeBuffer_ = false;

    g_driverTable.getDecodeBuff = nullptr;
    EXPECT_EQ(Receive(), 0);
    EXPECT_TRUE(readCalls_.empty());
    BindFakeEntries();

    reads_.clear();
    readResultWhenEmpty_ = -1;  // the slot names no open device
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(readCalls_.size(), 1u);
    EXPECT_TRUE(TraceLines().empty());
}

TEST_F(DecoderTest, ReadAsksOnlyForTheRoomLeftInTheArea) {
    // A frame in progress: lead, length 200, and 98 payload bytes.
    std::vector<uint8_t> partial = {0xFF, 0xC8};
    partial.resize(100, 0x11);
    Queue(partial);
    Receive();
    ASSERT_GE(readCalls_.size(), 2u);
    EXPECT_EQ(readCalls_[0].capacity, 256);
    EXPECT_EQ(readCalls_[1].capacity, 156);
    EXPECT_EQ(buffer_.assembledLength, 100);
}

TEST_F(DecoderTest, LargeReadIsTakenInPiecesThatFit) {
    // 300 bytes in one queued block: a read never returns more than was asked for.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 100; ++i) {
        bytes.insert(bytes.end(), {0xFF, 0x01, 0xE5});
    }
    Queue(bytes);
    Receive();
    EXPECT_EQ(Events().size(), 100u);
    for (const ReadCall& call : readCalls_) {
        EXPECT_LE(call.capacity, 256);
    }
}

// The area is full and holds no complete frame: the frame in progress is kept from its lead
// byte, and the drain loop goes on with the bytes still queued.
TEST_F(DecoderTest, FullAreaKeepsFrameInProgressAndDrainsOn) {
    std::vector<uint8_t> bytes(200, 0x11);  // no lead byte
    bytes.push_back(0xFF);
    bytes.push_back(0x80);  // frame of 130 bytes, type 0x99
    bytes.resize(256, 0x99);
    std::vector<uint8_t> rest(130 - 56, 0x22);
    rest.insert(rest.end(), {0xFF, 0x01, 0xE5});
    buffer_.textSequence = 0x5A5A5A5Au;
    Queue(bytes);
    Queue(rest);
    Receive();
    EXPECT_EQ(Events(), (std::vector<Event>{{255, 0}, {11, 0}}));
    EXPECT_TRUE(Contains(Trace(), "RX full, 200 dropped\n"));
    ASSERT_GE(readCalls_.size(), 2u);
    EXPECT_EQ(readCalls_[1].capacity, 200);
    EXPECT_EQ(buffer_.textSequence, 0x5A5A5A5Au) << "nothing is written past the assembly area";
}

TEST_F(DecoderTest, FullAreaWithoutLeadStartsAfresh) {
    std::vector<uint8_t> bytes(256, 0x11);
    bytes.insert(bytes.end(), {0xFF, 0x01, 0xE5});
    Queue(bytes);
    Receive();
    EXPECT_EQ(Events(), (std::vector<Event>{{11, 0}}));
    EXPECT_TRUE(Contains(Trace(), "RX full, 256 dropped\n"));
    EXPECT_EQ(Held(), "");
}

TEST_F(DecoderTest, OutOfRangeHeldLengthStartsAfresh) {
    for (int bad : {-5, 257, 0x7FFFFFFF}) {
        std::memset(&buffer_, 0, sizeof buffer_);
        buffer_.assembledLength = bad;
        capture_.Clear();
        Receive("FF 01 E5");
        EXPECT_EQ(Events(), (std::vector<Event>{{11, 0}})) << bad;
        EXPECT_EQ(buffer_.assembledLength, 0) << bad;
    }
}

TEST_F(DecoderTest, OverstatedReadResultIsCutToTheRoomAsked) {
    // A read slot that reports more than it was asked for must not push the area past its end.
    g_driverTable.readUsbDev = [](int, unsigned char* buffer, int capacity, int, int) -> int {
        static int calls = 0;
        if (++calls % 2 == 0) {
            return 0;
        }
        std::memset(buffer, 0x11, static_cast<size_t>(capacity));
        return capacity + 1000;
    };
    buffer_.textSequence = 0x5A5A5A5Au;
    Receive();
    EXPECT_EQ(buffer_.assembledLength, 0);  // 256 bytes without a lead byte, dropped
    EXPECT_EQ(buffer_.textSequence, 0x5A5A5A5Au);
}

}  // namespace
