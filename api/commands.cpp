// SPDX-License-Identifier: MIT
// SendCmd and the small command-table calls.
#include "api/commands.h"

#include <cstdint>
#include <cstring>

#include "api/library_state.h"
#include "base/device_index.h"
#include "decode/frame_extract.h"
#include "protocol/command_table.h"
#include "trace/host_traces.h"

namespace {

constexpr uint8_t kNibbleCommandA = 0x15;
constexpr uint8_t kNibbleCommandB = 0x17;
constexpr uint8_t kNibbleTerminator = 0xF0;

static_assert(kIdBytesPosition + kIdPositionCount <= 256, "g_GetID stays inside the table");

unsigned char DialCode(unsigned char c) {
    if (c >= 'a' && c <= 'z') {
        c = static_cast<unsigned char>(c - 'a' + 'A');
    }
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    switch (c) {
        case '*':
            return 0x0A;
        case '#':
            return 0x0B;
        case 'P':
            return 0x0C;
        case 'B':
            return 0x0D;
        case 'C':
            return 0x0E;
        default:
            return c;
    }
}

bool IsNibbleCommand(uint8_t command) {
    return command == kNibbleCommandA || command == kNibbleCommandB;
}

// Fills frame from offset 3 on and returns the frame length, or 0 when the payload would not
// fit the frame buffer.
int BuildPayload(uint8_t command, int length, const unsigned char* data, unsigned char* frame) {
    unsigned char scratch[kCommandFrameSize];
    if (command == kDialCommand) {
        int n = length < kDialStringLimit ? length : kDialStringLimit;
        std::memcpy(scratch, data, static_cast<size_t>(n));
        ConvertDialDigits(n, scratch);
        frame[3] = static_cast<unsigned char>(g_commandTable.dialTime.load() & 0xFF);
        std::memcpy(frame + 4, scratch, static_cast<size_t>(n));
        frame[1] = static_cast<unsigned char>(n + 2);
        return n + 4;
    }
    bool terminate = IsNibbleCommand(command) && (data[length - 1] & 0x0F) != 0x0F;
    if (length + (terminate ? 1 : 0) > kMaxPayload) {
        return 0;
    }
    std::memcpy(scratch, data, static_cast<size_t>(length));
    std::memcpy(frame + kFrameHeaderSize, scratch, static_cast<size_t>(length));
    int frameLength = length + kFrameHeaderSize;
    if (terminate) {
        frame[frameLength] = kNibbleTerminator;
        frame[1] = static_cast<unsigned char>(frame[1] + 1);
        ++frameLength;
    }
    return frameLength;
}

}  // namespace

void ConvertDialDigits(int n, unsigned char* text) {
    for (int i = 0; i < n; ++i) {
        text[i] = DialCode(text[i]);
    }
}

extern "C" {

LINEBOX_API int LINEBOX_CALL SendCmd(unsigned char index, unsigned char length,
                                     const unsigned char* data) {
    unsigned char frame[kCommandFrameSize] = {};
    if (index >= kCommandCount) {
        return 0;
    }
    uint8_t command = g_commandTable.bytes[index];
    if (command == kDisabledCommand) {
        return 0;
    }
    // Refused without a write or a trace: a payload the host did not give, and a call made
    // before the library bound its table.
    WriteEntry write = g_driverTable.writeUsbDev;
    if ((length > 0 && data == nullptr) || write == nullptr) {
        return 0;
    }
    frame[0] = kLeadByte;
    frame[1] = static_cast<unsigned char>(length + 1);
    frame[2] = command;
    int frameLength = kFrameHeaderSize;
    if (length > 0) {
        frameLength = BuildPayload(command, length, data, frame);
        if (frameLength == 0) {
            return 0;
        }
    }
    int written = write(kIndexFirstDevice, frame, frameLength, 0);
    if (LbTraceCallback trace = g_hostTraces.send.load(std::memory_order_acquire)) {
        trace(frame, written);
    }
    return written == frameLength ? 1 : 0;
}

LINEBOX_API int LINEBOX_CALL SetDTMFDialTime(int value) {
    if (value > kMaxDialTime) {
        value = kMaxDialTime;
    }
    if (value < kMinDialTime) {
        value = kMinDialTime;
    }
    g_commandTable.dialTime.store(value);
    // The answer is the lower bound, 80, whatever was stored; hosts rely on that value.
    return kMinDialTime;
}

LINEBOX_API int LINEBOX_CALL g_GetID(int position) {
    if (position < 0 || position >= kIdPositionCount) {
        return kNoSuchId;
    }
    return g_commandTable.bytes[kIdBytesPosition + position];
}

}  // extern "C"
