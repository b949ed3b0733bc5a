// The host's readers of decoded texts and of raw status bytes. They run on host threads while
// the decoder may be writing, so the shared fields are read through atomic references.
#include <atomic>
#include <cstring>

#include "base/device_index.h"
#include "base/driver_table.h"
#include "decode/decode_buffer.h"
#include "decode/event_outbox.h"
#include "linebox.h"

namespace {

constexpr int kStatusReadSize = 512;
constexpr int kStatusReadTimeoutMs = 100;

int CopyText(uint8_t* text, int32_t& length, int capacity, unsigned char* out) {
    int count = std::atomic_ref<int32_t>(length).load(std::memory_order_acquire);
    // A length outside the field (the host can write the buffer) is cut to the field.
    if (count <= 0) {
        return 0;
    }
    if (count > capacity) {
        count = capacity;
    }
    for (int i = 0; i < count; ++i) {
        out[i] = std::atomic_ref<uint8_t>(text[i]).load(std::memory_order_relaxed);
    }
    return count;
}

// A release that waits for the host to read a text may go on after this read.
void NoteTextRead() {
    g_textReadCount.fetch_add(1, std::memory_order_acq_rel);
    if (g_releaseOnRead.load(std::memory_order_acquire) && g_releaseOnRead.exchange(false)) {
        if (void (*notice)() = g_textReadNotice.load(std::memory_order_acquire)) {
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
    LbDecodeBuffer* decode = FirstDeviceBuffer();
    if (decode == nullptr || buffer == nullptr) {
        return 0;
    }
    int count = CopyText(decode->numberText, decode->numberLength, kNumberTextCapacity, buffer);
    NoteTextRead();
    return count;
}

LINEBOX_API int LINEBOX_CALL ReadCIDName(unsigned char* buffer) {
    LbDecodeBuffer* decode = FirstDeviceBuffer();
    if (decode == nullptr || buffer == nullptr) {
        return 0;
    }
    int count = CopyText(decode->nameText, decode->nameLength, kNameTextCapacity, buffer);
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
