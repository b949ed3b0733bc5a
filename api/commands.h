// SPDX-License-Identifier: MIT
// Command frames: FF, the count of bytes that follow, the command byte, the payload.
#ifndef LINEBOX_API_COMMANDS_H
#define LINEBOX_API_COMMANDS_H

constexpr int kCommandFrameSize = 256;  // the buffer a command frame is built in
constexpr int kFrameHeaderSize = 3;     // lead byte, count, command byte
constexpr int kMaxPayload = 252;        // including an appended 0xF0
constexpr int kDialStringLimit = 48;    // longer dial strings are cut
constexpr int kMinDialTime = 80;
constexpr int kMaxDialTime = 150;
constexpr int kIdPositionCount = 200;  // g_GetID positions 0..199 stay inside the table
constexpr int kNoSuchId = -1;          // g_GetID outside 0..199

// Replaces the first n characters of text, in place, by the box's dial codes: digits 0..9,
// * 0x0A, # 0x0B, P 0x0C, B 0x0D, C 0x0E (letters of either case); any other character stays
// as itself after upper-casing.
void ConvertDialDigits(int n, unsigned char* text);

#endif  // LINEBOX_API_COMMANDS_H
