// SPDX-License-Identifier: MIT
// Cuts complete event frames (FF L type payload) out of a device's assembly area.
#ifndef LINEBOX_DECODE_FRAME_EXTRACT_H
#define LINEBOX_DECODE_FRAME_EXTRACT_H

#include <cstdint>

#include "linebox.h"

constexpr uint8_t kLeadByte = 0xFF;

// Copies the first complete frame of the area to out, followed by one zero byte, consumes it
// together with anything in front of it, and returns its length L + 2. Returns 0 when no
// complete frame is held. Bytes in front of a lead byte, frames of length byte 0 and frames
// cut short by a new lead byte are dropped on the way. out must hold capacity bytes; frames
// that would not fit with their zero byte count as incomplete.
int ExtractFrame(uint8_t* out, int capacity, uint8_t* area, LbDecodeBuffer* buffer);

// Moves the held bytes from position `from` onward to the start of the area.
void DiscardAssembled(LbDecodeBuffer* buffer, int from);

#endif  // LINEBOX_DECODE_FRAME_EXTRACT_H
