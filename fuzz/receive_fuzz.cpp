// SPDX-License-Identifier: MIT
// Arbitrary byte streams, cut into arbitrary reads with arbitrary gaps between them, through the
// real receive path. The assembly area and the number text must stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/driver_table.h"
#include "decode/decode_buffer.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"

namespace {

LbDecodeBuffer g_buffer;
const uint8_t* g_data;
size_t g_left;
size_t g_readSize;  // the size of the current read, taken from the input
uint32_t g_tick;
bool g_readDone;

uint32_t Tick() {
    return g_tick;
}
void Discard(const char*) {}
int PostNothing(PlatWindow, uint32_t, uintptr_t, intptr_t) {
    return 1;
}
int NoWindow(PlatWindow) {
    return 0;
}
void FixedTime(PlatLocalTime* out) {
    *out = {12, 25, 14, 30};
}

// One read per ReceiveCallback call, as a reader thread delivers one report at a time; a read
// larger than the capacity leaves the rest for the next read of the same call.
int LINEBOX_CALL Read(int, unsigned char* buffer, int capacity, int, int) {
    if (g_readDone || g_readSize == 0 || capacity <= 0) {
        return 0;
    }
    size_t n = g_readSize < static_cast<size_t>(capacity) ? g_readSize : capacity;
    std::memcpy(buffer, g_data, n);
    g_data += n;
    g_left -= n;
    g_readSize -= n;
    if (g_readSize == 0) {
        g_readDone = true;
    }
    return static_cast<int>(n);
}

LbDecodeBuffer* LINEBOX_CALL Buffer(int) {
    return &g_buffer;
}

void Check() {
    if (g_buffer.assembledLength < 0 || g_buffer.assembledLength > kAssemblyCapacity ||
        g_buffer.numberLength < 0 || g_buffer.numberLength > kNumberTextLongest ||
        g_buffer.numberText[g_buffer.numberLength] != 0 || g_buffer.nameLength != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_platformCalls = {Tick, Discard, Discard, PostNothing, NoWindow, FixedTime, nullptr};
    g_driverTable.readUsbDev = Read;
    g_driverTable.getDecodeBuff = Buffer;
    std::memset(&g_buffer, 0, sizeof g_buffer);
    g_tick = 1000;

    // Each read: one control byte (read size 1..64 in the low six bits; the top two bits pick a
    // gap of 1 ms, 100 ms, 5000 ms or 5001 ms), then that many stream bytes.
    static const uint32_t kGaps[] = {1, 100, 5000, 5001};
    while (size > 0) {
        uint8_t control = *data++;
        --size;
        size_t want = (control & 0x3F) + 1u;
        g_readSize = want < size ? want : size;
        g_data = data;
        g_left = size;
        g_readDone = false;
        g_tick += kGaps[control >> 6];
        ReceiveCallback(1);
        Check();
        data = g_data;
        size = g_left;
    }
    return 0;
}
