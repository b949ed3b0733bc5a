// SPDX-License-Identifier: MIT
// The event frames a box sends, built from what they mean: the frame table of linebox_sim.h.
#ifndef LINEBOX_API_SIM_FRAMES_H
#define LINEBOX_API_SIM_FRAMES_H

// The longest frame built here: a caller ID of the most digits a count byte can announce.
constexpr int kSimFrameCapacity = 64;

// FF 01 status: 3 bytes.
int SimStatusFrame(unsigned char status, unsigned char* out);
// FF 02 type value: 4 bytes.
int SimValueFrame(unsigned char type, unsigned char value, unsigned char* out);
// A caller ID or a missed or answered call upload (type D1, D4, D5): FF L type 00 count, the
// date stamp "MMDDHHMM" as four values, the digits 0-9 in BCD. The frame length, or -1 when
// the stamp is not eight digits or the number is not 0..97 digits.
int SimCallFrame(unsigned char type, const char* dateStamp, const char* number, unsigned char* out);
// A dialled number upload (type D6): FF L D6, the stamp, the digits as nibbles (0-9 * # P B C,
// either case), an F nibble to end an odd count, seven bytes the box leaves zero. The frame
// length, or -1 for a bad stamp or number (more than 40 characters).
int SimDialledFrame(const char* dateStamp, const char* number, unsigned char* out);
// The box's code of a DTMF character (0-9 * #), or -1.
int SimDtmfCode(int digit);
// 1 when bytes are one whole frame: lead byte, length byte giving the count, no 0xFF after the
// lead byte.
bool SimIsFrame(const unsigned char* bytes, int length);

#endif  // LINEBOX_API_SIM_FRAMES_H
