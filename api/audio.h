// SPDX-License-Identifier: MIT
// Audio playback and recording jobs.
#ifndef LINEBOX_API_AUDIO_H
#define LINEBOX_API_AUDIO_H

#include <cstdint>

constexpr uint32_t kPlayChunkSize = 800;
constexpr int64_t kPlayTimeoutPerByteMs = 20;
constexpr int kRecordBlockSize = 64;
constexpr int kRecordTimeoutMs = 50;

// Bit i of the result is bit 7 - i of value.
uint8_t ReverseBits(uint8_t value);

// The stops without a message of their own, for the Start calls and the library's end.
void QuietStopPlayback();
void QuietStopRecord();

#endif  // LINEBOX_API_AUDIO_H
