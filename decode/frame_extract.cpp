// SPDX-License-Identifier: MIT
#include "decode/frame_extract.h"

#include <cstring>

#include "decode/decode_buffer.h"

namespace {

// Key frames sometimes arrive as FF 02 F8 E1 X: the box slipped an F8 in front of the type.
constexpr uint8_t kRepairedByte = 0xF8;
constexpr uint8_t kKeyType = 0xE1;
constexpr int kRepairLength = 2;

int FindLead(const uint8_t* area, int from, int end) {
    for (int i = from; i < end; ++i) {
        if (area[i] == kLeadByte) {
            return i;
        }
    }
    return -1;
}

// Takes out the byte at `position`; the bytes after it move down one place.
void RemoveAssembledByte(LbDecodeBuffer* buffer, int position) {
    int held = buffer->assembledLength;
    std::memmove(buffer->assembly + position, buffer->assembly + position + 1,
                 static_cast<size_t>(held - position - 1));
    buffer->assembledLength = held - 1;
}

}  // namespace

void DiscardAssembled(LbDecodeBuffer* buffer, int from) {
    int held = buffer->assembledLength;
    if (from <= 0) {
        return;
    }
    if (from >= held) {
        buffer->assembledLength = 0;
        return;
    }
    std::memmove(buffer->assembly, buffer->assembly + from, static_cast<size_t>(held - from));
    buffer->assembledLength = held - from;
}

int ExtractFrame(uint8_t* out, int capacity, uint8_t* area, LbDecodeBuffer* buffer) {
    if (out == nullptr || area == nullptr || buffer == nullptr || area != buffer->assembly) {
        return 0;
    }
    for (;;) {
        const int held = buffer->assembledLength;
        if (held <= 0 || held > kAssemblyCapacity) {
            return 0;
        }
        // One byte of out stays free for the zero that follows the frame.
        const int window = held < capacity - 1 ? held : capacity - 1;
        if (window <= 0) {
            return 0;
        }

        int lead = FindLead(area, 0, window);
        if (lead < 0) {
            return 0;
        }
        // A run of lead bytes counts as one: the last of the run.
        while (lead + 1 < window && area[lead + 1] == kLeadByte) {
            ++lead;
        }
        if (lead + 1 >= window) {
            return 0;
        }

        const int lengthPosition = lead + 1;
        const int length = area[lengthPosition];
        if (length == 0) {
            int next = FindLead(area, lengthPosition, held);
            DiscardAssembled(buffer, next >= 0 ? next : lengthPosition);
            continue;
        }

        int frameEnd = lead + length + 2;
        const int stop = frameEnd < window ? frameEnd : window;
        bool abandoned = false;
        int position = lengthPosition;
        while (position < stop && position < buffer->assembledLength) {
            if (area[position] == kLeadByte) {
                DiscardAssembled(buffer, position);
                abandoned = true;
                break;
            }
            if (position == lead + 2 && length == kRepairLength &&
                area[position] == kRepairedByte && position + 1 < buffer->assembledLength &&
                area[position + 1] == kKeyType) {
                RemoveAssembledByte(buffer, position);
                --frameEnd;
                continue;
            }
            ++position;
        }
        if (abandoned) {
            continue;
        }
        // Incomplete, or just repaired: the frame is taken on a later pass.
        if (position != stop || stop != frameEnd) {
            return 0;
        }

        const int frameLength = length + 2;
        std::memcpy(out, area + lead, static_cast<size_t>(frameLength));
        out[frameLength] = 0;

        int next = FindLead(area, frameEnd, held);
        DiscardAssembled(buffer, next >= 0 ? next : frameEnd);
        return frameLength;
    }
}
