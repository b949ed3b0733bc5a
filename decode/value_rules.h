// SPDX-License-Identifier: MIT
// The values posted with keypad-key, status-answer, DTMF, hardware-type and verification events.
#ifndef LINEBOX_DECODE_VALUE_RULES_H
#define LINEBOX_DECODE_VALUE_RULES_H

#include <atomic>
#include <cstdint>

constexpr int kNoValue = 255;

// Key number 0..40 of the first key-code position holding `keyCode`, or 255.
uint8_t FindKeyNumber(uint8_t keyCode);
// Answer to the status query: 0..3, or 255.
int StatusAnswerValue(uint8_t answer);
// DTMF digit 0..9, a symbol value 41, 42, 44, 45 or 46, or 255.
int DtmfDigitValue(uint8_t digit);
// Hardware type 1..5, or 0 for an unlisted byte.
int HardwareTypeValue(uint8_t type);
// The byte itself, 0..255.
int ByteValue(uint8_t value);

// One block for the whole process; its address is the value of event 40, and the host reads it
// in place, so it is plain bytes in memory (atomic bytes, because decoders of several devices and
// the host touch it at once).
constexpr int kVerificationBlockSize = 5;
struct VerificationBlock {
    std::atomic<uint8_t> bytes[kVerificationBlockSize];
};
static_assert(sizeof(VerificationBlock) == kVerificationBlockSize, "the host reads 5 bytes");

extern VerificationBlock g_verificationBlock;

// The smallest frame (FF L 88 five values, flags) that carries a verification result.
constexpr int kVerificationFrameLength = 9;

// Fills the block from a verification frame of at least kVerificationFrameLength bytes.
void StoreVerificationResult(const uint8_t* frame);

#endif  // LINEBOX_DECODE_VALUE_RULES_H
