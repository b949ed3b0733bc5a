// SPDX-License-Identifier: MIT
// The host's readers of decoded texts and of raw status bytes. They run on host threads while
// the decoder may be writing, so the texts are copied under the buffer's text sequence.
#include <atomic>
#include <cstring>

#include "base/device_index.h"
#include "base/driver_table.h"
#include "decode/caller_data.h"
#include "decode/decode_buffer.h"
#include "decode/decode_sink.h"
#include "decode/event_outbox.h"
#include "linebox.h"

namespace {

constexpr int kStatusReadSize = 512;
constexpr int kStatusReadTimeoutMs = 100;

// A release that waits for the host to read a text may go on after this read.
void NoteTextRead() {
    g_textReadCount.fetch_add(1, std::memory_order_acq_rel);
    if (g_releaseOnRead.load(std::memory_order_acquire) && g_releaseOnRead.exchange(false)) {
        if (void (*notice)() = CurrentDecodeSink()->textRead) {
            notice();
        }
    }
}

LbDecodeBuffer* FirstDeviceBuffer() {
    DecodeBufferEntry getDecodeBuffer = g_driverTable.getDecodeBuff;
    return getDecodeBuffer != nullptr ? getDecodeBuffer(kIndexFirstDevice) : nullptr;
}

}  // namespace

extern "C" {

LINEBOX_API int LINEBOX_CALL ReadCallId(unsigned char* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    // The handler of an event of a box that has gone (or of an event handed out after
    // EndQKUsb) reads that event's text; no decode buffer holds it any more.
    int count = 0;
    if (OutboxCopyGoneText(buffer, &count)) {
        NoteTextRead();
        return count;
    }
    LbDecodeBuffer* decode = FirstDeviceBuffer();
    if (decode == nullptr) {
        return 0;
    }
    count = CopyStoredText(decode, false, buffer);
    NoteTextRead();
    return count;
}

LINEBOX_API int LINEBOX_CALL ReadCIDName(unsigned char* buffer) {
    LbDecodeBuffer* decode = FirstDeviceBuffer();
    if (decode == nullptr || buffer == nullptr) {
        return 0;
    }
    int count = CopyStoredText(decode, true, buffer);
    NoteTextRead();
    return count;
}

LINEBOX_API int LINEBOX_CALL ReadStatus(int flag, unsigned char* buffer) {
    if ((flag & 0xFF) == 0 || buffer == nullptr || g_driverTable.readUsbDev == nullptr) {
        return 0;
    }
    unsigned char bytes[kStatusReadSize];
    std::memset(bytes, 0, sizeof bytes);
    int count = g_driverTable.readUsbDev(kIndexFirstDevice, bytes, kStatusReadSize,
                                         kStatusReadTimeoutMs, 0);
    if (count <= 0) {
        return 0;
    }
    if (count > kStatusReadSize) {
        count = kStatusReadSize;
    }
    std::memcpy(buffer, bytes, static_cast<size_t>(count));
    return count;
}

}  // extern "C"
