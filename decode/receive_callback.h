// SPDX-License-Identifier: MIT
// The event decoder's entry: called with a device's slot number after bytes were queued for that
// device. It reads the bytes back through the driver table, assembles frames in the device's
// decode buffer, and hands one host event per frame to the decode sink; the library's sink
// takes the slot number to the device's own decode instead.
#ifndef LINEBOX_DECODE_RECEIVE_CALLBACK_H
#define LINEBOX_DECODE_RECEIVE_CALLBACK_H

#include <cstdint>

#include "linebox.h"

// Held bytes older than this (by the tick of the read that brought them) are dropped.
constexpr uint32_t kReceiveGapMs = 5000;
constexpr int kReceiveReadTimeoutMs = 100;
constexpr int kReceiveFrameSize = 512;  // the buffer one received frame is cut into

// Returns 0 when there is no decode buffer for the slot, 1 once a read delivers nothing.
int LINEBOX_CALL ReceiveCallback(int slot);

#endif  // LINEBOX_DECODE_RECEIVE_CALLBACK_H
