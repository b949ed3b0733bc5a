// SPDX-License-Identifier: MIT
#include "decode/receive_callback.h"

#include <cstring>

#include "base/driver_table.h"
#include "decode/classify.h"
#include "decode/decode_buffer.h"
#include "decode/decode_sink.h"
#include "decode/decode_target.h"
#include "decode/frame_extract.h"
#include "platform/platform.h"
#include "trace/host_traces.h"
#include "trace/trace.h"

namespace {

// Appended reads that leave more than this many bytes held are dumped.
constexpr int kDumpAbove = 8;

void StartAssembly(LbDecodeBuffer* buffer, const uint8_t* bytes, int count) {
    std::memset(buffer->assembly, 0, sizeof buffer->assembly);
    std::memcpy(buffer->assembly, bytes, static_cast<size_t>(count));
    buffer->assembledLength = count;
}

// The assembly area is full and holds no complete frame, so no read could ever add to it. Keep
// the frame in progress (from the last lead byte) and drop what is in front of it; with no lead
// byte at all, start afresh.
int MakeRoom(LbDecodeBuffer* buffer) {
    int lastLead = -1;
    for (int i = buffer->assembledLength - 1; i >= 0; --i) {
        if (buffer->assembly[i] == kLeadByte) {
            lastLead = i;
            break;
        }
    }
    int dropped = lastLead > 0 ? lastLead : buffer->assembledLength;
    DiscardAssembled(buffer, dropped);
    TraceLog("RX full, %d dropped", dropped);
    return buffer->assembledLength;
}

// Bytes held before this read. A length the host or a fault has put out of range starts afresh.
int HeldBytes(LbDecodeBuffer* buffer) {
    int held = buffer->assembledLength;
    if (held < 0 || held > kAssemblyCapacity) {
        buffer->assembledLength = 0;
        return 0;
    }
    if (held == kAssemblyCapacity) {
        return MakeRoom(buffer);
    }
    return held;
}

void JoinRead(LbDecodeBuffer* buffer, const uint8_t* bytes, int count, int held, uint32_t now) {
    if (held == 0) {
        StartAssembly(buffer, bytes, count);
    } else if (now - buffer->lastReceiveTick > kReceiveGapMs) {
        TraceLog("Timeout \n");
        StartAssembly(buffer, bytes, count);
    } else {
        std::memcpy(buffer->assembly + held, bytes, static_cast<size_t>(count));
        buffer->assembledLength = held + count;
        if (buffer->assembledLength > kDumpAbove) {
            TraceHexDump(buffer->assembly, buffer->assembledLength);
        }
    }
    TraceLog("RX len %d, %d + %d\n", buffer->assembledLength, held, count);
    buffer->lastReceiveTick = now;
}

// The driver table's way to the device: entry 4 with the decoder's time-out.
int ReadThroughDriverTable(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    ReadEntry read = g_driverTable.readUsbDev;
    return read != nullptr ? read(target->index, bytes, capacity, kReceiveReadTimeoutMs, 0) : 0;
}

}  // namespace

int DecodeQueued(const DecodeTarget* target) {
    LbDecodeBuffer* buffer = target->buffer;
    uint8_t received[kAssemblyCapacity];
    uint8_t frame[kReceiveFrameSize];
    for (;;) {
        const int held = HeldBytes(buffer);
        // Never ask for more than the assembly area has room for.
        const int room = kAssemblyCapacity - held;
        int count = target->read(target, received, room);
        if (count <= 0) {
            return 1;
        }
        if (count > room) {
            count = room;
        }
        if (LbTraceCallback trace = g_hostTraces.receive.load(std::memory_order_acquire)) {
            trace(received, count);
        }
        JoinRead(buffer, received, count, held, PlatTickCount());

        int length;
        while ((length = ExtractFrame(frame, kReceiveFrameSize, buffer->assembly, buffer)) > 0) {
            TraceHexDump(buffer->assembly, buffer->assembledLength);
            ClassifyFrame(frame, length, target);
        }
    }
}

int LINEBOX_CALL ReceiveCallback(int slot) {
    // The library's sink resolves the slot number to its device once, and the device's events
    // keep their order with those its reader decodes.
    if (int (*decodeIndex)(int) = CurrentDecodeSink()->decodeIndex) {
        return decodeIndex(slot);
    }
    DecodeBufferEntry getDecodeBuffer = g_driverTable.getDecodeBuff;
    if (getDecodeBuffer == nullptr) {
        return 0;
    }
    LbDecodeBuffer* buffer = getDecodeBuffer(slot);
    if (buffer == nullptr) {
        return 0;
    }
    if (g_driverTable.readUsbDev == nullptr) {
        return 1;
    }
    const DecodeTarget target = {buffer, nullptr, ReadThroughDriverTable, nullptr, slot};
    return DecodeQueued(&target);
}
