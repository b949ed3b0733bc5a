// SPDX-License-Identifier: MIT
// The device the decoder works for: its decode buffer, how its queued bytes are read, and its
// outbox, for the sink that queues events there.
#ifndef LINEBOX_DECODE_DECODE_TARGET_H
#define LINEBOX_DECODE_DECODE_TARGET_H

#include "linebox.h"

struct EventOutbox;

struct DecodeTarget {
    LbDecodeBuffer* buffer;
    EventOutbox* outbox;  // null where the device has none (a decode through the driver table)
    // Moves up to capacity queued bytes of the device into bytes: their count, 0 when none
    // came, negative when the device is gone.
    int (*read)(const DecodeTarget* target, unsigned char* bytes, int capacity);
    void* device;  // the reader's own record of the device
    int index;     // the device index the host or the driver table knows it by
};

// Drains the device's queued bytes, assembling and classifying frames; the events go to the
// decode sink. Returns 1.
int DecodeQueued(const DecodeTarget* target);

#endif  // LINEBOX_DECODE_DECODE_TARGET_H
