// SPDX-License-Identifier: MIT
// The device the decoder works for: its decode buffer, how its queued bytes are read, and
// where its events go.
#ifndef LINEBOX_DECODE_DECODE_TARGET_H
#define LINEBOX_DECODE_DECODE_TARGET_H

#include <atomic>
#include <cstdint>

#include "decode/caller_data.h"
#include "linebox.h"

struct EventOutbox;

struct DecodeTarget {
    LbDecodeBuffer* buffer;
    EventOutbox* outbox;  // null: each event goes to the host at once
    // Moves up to capacity queued bytes of the device into bytes: their count, 0 when none
    // came, negative when the device is gone.
    int (*read)(const DecodeTarget* target, unsigned char* bytes, int capacity);
    void* device;  // the reader's own record of the device
    int index;     // the device index the host or the driver table knows it by
};

// Drains the device's queued bytes, assembling and classifying frames. Returns 1.
int DecodeQueued(const DecodeTarget* target);

// Set by the transport while it is open: decodes for a device index, resolving it once.
// ReceiveCallback hands its slot number there; without it the driver table serves.
extern std::atomic<int (*)(int index)> g_indexDecoder;

// An event without text, and one whose text goes into the decode buffer with it. textKind
// as in OutboxEntry: 1 clears the name text too, 2 leaves it.
void EmitEvent(const DecodeTarget* target, int code, intptr_t value);
void EmitTextEvent(const DecodeTarget* target, int code, const DecodedText& text, int32_t textKind);

#endif  // LINEBOX_DECODE_DECODE_TARGET_H
