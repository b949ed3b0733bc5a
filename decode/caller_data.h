// SPDX-License-Identifier: MIT
// Caller ID, number uploads and device-information texts: decoded from a frame into text that
// the host reads back with ReadCallId.
#ifndef LINEBOX_DECODE_CALLER_DATA_H
#define LINEBOX_DECODE_CALLER_DATA_H

#include <cstdint>

#include "decode/decode_buffer.h"
#include "linebox.h"

// A decoded number text, built in full before it is stored in a decode buffer.
struct DecodedText {
    char text[kNumberTextCapacity];  // always zero-terminated
    int32_t length;                  // 0..kNumberTextLongest
};

// Frame type byte to event code.
struct TypeEvent {
    uint8_t type;
    int32_t code;
};

// A device-information row either decodes a text and posts its event, or only clears the
// stored text and lets classification go on.
struct DeviceInfoRow {
    uint8_t type;
    int32_t code;
    bool clearsOnly;
};

extern const TypeEvent CallerDataTable[5];
extern const DeviceInfoRow DeviceInfoTable[3];

// Decoders. frame[length] is the zero byte that follows every extracted frame; nothing past it
// is read, and the text never outgrows its capacity.
void DecodeCallerId(const uint8_t* frame, int length, DecodedText* out);
void DecodeDialledNumber(const uint8_t* frame, int length, DecodedText* out);
void DecodeDeviceInfo(const uint8_t* frame, int length, DecodedText* out);

// Stores a text in the decode buffer: number text and length, name length 0, and the name text
// cleared when clearName is set. Hosts read these fields from other threads.
void StoreDecodedText(LbDecodeBuffer* buffer, const DecodedText& text, bool clearName);

// Copies the number text (or with name the name text) of the decode buffer into out, never a
// mix of two stored texts, from any thread; returns its length.
int CopyStoredText(LbDecodeBuffer* buffer, bool name, unsigned char* out);

// Decodes a caller-data or device-information frame and hands its event to the decode sink. Returns
// false when the frame is not one of them, or is the clearing type 0x82 (which has then cleared the
// text), so that classification goes on.
struct DecodeTarget;
bool DecodeCallerOrDeviceFrame(const uint8_t* frame, int length, const DecodeTarget* target);

#endif  // LINEBOX_DECODE_CALLER_DATA_H
