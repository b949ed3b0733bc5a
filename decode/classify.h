// SPDX-License-Identifier: MIT
// Decides which host event a frame is, and posts it.
#ifndef LINEBOX_DECODE_CLASSIFY_H
#define LINEBOX_DECODE_CLASSIFY_H

#include <cstdint>

#include "decode/decode_target.h"
#include "linebox.h"

// Frames FF 01 status: one status byte per event.
struct StatusEvent {
    int32_t code;
    uint8_t status;
};

// Frames FF 02 type value: the event and how its value follows from the value byte.
struct FramePattern {
    uint32_t code;
    int32_t minimumLength;
    int32_t compareCount;
    uint8_t pattern[4];  // the fourth byte is 0 and never compared
    int (*value)(uint8_t valueByte);
};

constexpr int kStatusEventCount = 14;
constexpr int kFramePatternCount = 9;
extern const StatusEvent StatusEventTable[kStatusEventCount];
extern const FramePattern FramePatternTable[kFramePatternCount];

// Classifies one extracted frame of `length` bytes (frame[length] is its trailing zero) and hands
// its events, for the target's device, to the decode sink. Caller-data and device-information
// events carry their text.
void ClassifyFrame(const uint8_t* frame, int length, const DecodeTarget* target);

#endif  // LINEBOX_DECODE_CLASSIFY_H
