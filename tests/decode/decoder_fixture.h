// SPDX-License-Identifier: MIT
// A decoder under test: driver-table entries 4 and 10 bound to an in-memory read queue and one
// static decode buffer, with the platform's tick, clock, posts and debugger output captured.
// Its events go to the host window at once (the decoder's own sink), unless a test gives another.
#ifndef LINEBOX_TESTS_DECODE_DECODER_FIXTURE_H
#define LINEBOX_TESTS_DECODE_DECODER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/driver_table.h"
#include "decode/decode_sink.h"
#include "linebox.h"
#include "tests/support/capture_output.h"

// "FF 01 E5" -> {0xFF, 0x01, 0xE5}.
std::vector<uint8_t> Hex(const std::string& text);
std::string HexText(const uint8_t* bytes, int count);

struct ReadCall {
    int index;
    int capacity;
    int timeoutMs;
};

using Event = std::pair<int, intptr_t>;  // code, value

class DecoderTest : public ::testing::Test {
public:
    static constexpr int kSlot = 1;
    // The window of a started library, where the decoder's events go.
    static inline LbWindow const kHostWindow = reinterpret_cast<LbWindow>(0x7002);

    // What the fake entries serve; static because the entries are plain functions.
    static LbDecodeBuffer buffer_;
    static std::vector<std::vector<uint8_t>> reads_;
    static std::vector<ReadCall> readCalls_;
    static int readResultWhenEmpty_;
    static bool noDecodeBuffer_;

protected:
    void SetUp() override;
    void TearDown() override;
    // Binds entries 4 and 10 to the fakes (SetUp does it; a test that unbinds one can rebind).
    void BindFakeEntries();

    // Queues the bytes of one device read; a read never returns more than its capacity, the
    // rest stays queued for the next read.
    void Queue(const std::vector<uint8_t>& bytes);
    void Queue(const std::string& hex) { Queue(Hex(hex)); }
    // Queues one read and lets the decoder drain it, as the transport does after a report.
    int Receive(const std::string& hex);
    int Receive();

    std::vector<Event> Events();
    std::string Held();  // the assembled bytes, as hex text
    std::string Trace() { return capture_.DebugText(); }
    std::vector<std::string> TraceLines() { return capture_.DebugLines(); }

    PlatformCapture capture_;

private:
    DriverTable savedTable_;
    const DecodeSink* savedSink_;
    LbTraceCallback savedTrace_;
    LbWindow savedHostWindow_;
    uint8_t savedCommandTable_[256];
};

#endif  // LINEBOX_TESTS_DECODE_DECODER_FIXTURE_H
