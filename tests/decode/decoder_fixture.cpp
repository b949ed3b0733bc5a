// SPDX-License-Identifier: MIT
#include "tests/decode/decoder_fixture.h"

#include <cstdio>
#include <cstring>

#include "base/host_window.h"
#include "decode/receive_callback.h"
#include "protocol/command_table.h"
#include "trace/host_traces.h"

LbDecodeBuffer DecoderTest::buffer_;
std::vector<std::vector<uint8_t>> DecoderTest::reads_;
std::vector<ReadCall> DecoderTest::readCalls_;
int DecoderTest::readResultWhenEmpty_ = 0;
bool DecoderTest::noDecodeBuffer_ = false;

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    int digits = 0;
    for (char c : text + " ") {
        int nibble = (c >= '0' && c <= '9')   ? c - '0'
                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                     : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : -1;
        if (nibble >= 0) {
            value = value * 16 + static_cast<unsigned>(nibble);
            if (++digits == 2) {
                bytes.push_back(static_cast<uint8_t>(value));
                value = 0;
                digits = 0;
            }
        }
    }
    return bytes;
}

std::string HexText(const uint8_t* bytes, int count) {
    std::string text;
    char field[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(field, sizeof field, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += field;
    }
    return text;
}

namespace {

int LINEBOX_CALL FakeRead(int index, unsigned char* buffer, int capacity, int timeoutMs,
                          int reserved) {
    (void)reserved;
    DecoderTest::readCalls_.push_back({index, capacity, timeoutMs});
    auto& reads = DecoderTest::reads_;
    if (reads.empty()) {
        return DecoderTest::readResultWhenEmpty_;
    }
    std::vector<uint8_t>& next = reads.front();
    int count = static_cast<int>(next.size()) < capacity ? static_cast<int>(next.size()) : capacity;
    std::memcpy(buffer, next.data(), static_cast<size_t>(count));
    next.erase(next.begin(), next.begin() + count);
    if (next.empty()) {
        reads.erase(reads.begin());
    }
    return count;
}

LbDecodeBuffer* LINEBOX_CALL FakeDecodeBuffer(int index) {
    if (DecoderTest::noDecodeBuffer_) {
        return nullptr;
    }
    return (index == DecoderTest::kSlot || index == -3) ? &DecoderTest::buffer_ : nullptr;
}

}  // namespace

void DecoderTest::SetUp() {
    savedTable_ = g_driverTable;
    savedSink_ = CurrentDecodeSink();
    SetDecodeSink(nullptr);
    savedTrace_ = g_hostTraces.receive.load();
    savedHostWindow_ = g_hostWindow.load();
    g_hostWindow.store(kHostWindow);
    std::memcpy(savedCommandTable_, g_commandTable.bytes, sizeof savedCommandTable_);
    std::memset(&buffer_, 0, sizeof buffer_);
    reads_.clear();
    readCalls_.clear();
    readResultWhenEmpty_ = 0;
    noDecodeBuffer_ = false;
    BindFakeEntries();
    g_hostTraces.receive.store(nullptr);
    capture_.SetTick(1000);
    capture_.SetLocalTime(12, 25, 14, 30);
}

void DecoderTest::BindFakeEntries() {
    g_driverTable.readUsbDev = FakeRead;
    g_driverTable.getDecodeBuff = FakeDecodeBuffer;
}

void DecoderTest::TearDown() {
    g_driverTable = savedTable_;
    SetDecodeSink(savedSink_);
    g_hostTraces.receive.store(savedTrace_);
    g_hostWindow.store(savedHostWindow_);
    std::memcpy(g_commandTable.bytes, savedCommandTable_, sizeof savedCommandTable_);
}

void DecoderTest::Queue(const std::vector<uint8_t>& bytes) {
    reads_.push_back(bytes);
}

int DecoderTest::Receive(const std::string& hex) {
    Queue(hex);
    return Receive();
}

int DecoderTest::Receive() {
    return ReceiveCallback(kSlot);
}

std::vector<Event> DecoderTest::Events() {
    std::vector<Event> events;
    for (const PostedMessage& m : capture_.Posted()) {
        if (m.message == LINEBOX_EVENT_MESSAGE) {
            EXPECT_EQ(m.window, kHostWindow);
            events.emplace_back(static_cast<int>(m.wParam), m.lParam);
        }
    }
    return events;
}

std::string DecoderTest::Held() {
    return HexText(buffer_.assembly, buffer_.assembledLength);
}
