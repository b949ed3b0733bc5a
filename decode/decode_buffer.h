// SPDX-License-Identifier: MIT
// The per-device receive and decode record. Hosts reach it through GetDecodeBuff, so its layout
// is part of the library's binary interface and is pinned here.
#ifndef LINEBOX_DECODE_DECODE_BUFFER_H
#define LINEBOX_DECODE_DECODE_BUFFER_H

#include <cstddef>

#include "linebox.h"

constexpr int kAssemblyCapacity = 256;    // bytes the assembly area holds
constexpr int kNumberTextCapacity = 128;  // number text, including its terminating zero
constexpr int kNumberTextLongest = kNumberTextCapacity - 1;
constexpr int kNameTextCapacity = 32;

static_assert(offsetof(LbDecodeBuffer, assembledLength) == 0, "assembled length offset");
static_assert(offsetof(LbDecodeBuffer, assembly) == 4, "assembly area offset");
static_assert(offsetof(LbDecodeBuffer, textSequence) == 260, "text sequence offset");
static_assert(offsetof(LbDecodeBuffer, numberText) == 264, "number text offset");
static_assert(offsetof(LbDecodeBuffer, numberLength) == 392, "number length offset");
static_assert(offsetof(LbDecodeBuffer, nameText) == 396, "name text offset");
static_assert(offsetof(LbDecodeBuffer, nameLength) == 428, "name length offset");
static_assert(offsetof(LbDecodeBuffer, lastReceiveTick) == 432, "last receive tick offset");
static_assert(sizeof(LbDecodeBuffer) == LB_DECODE_BUFFER_SIZE, "decode buffer size");
static_assert(sizeof(LbDecodeBuffer::assembly) == kAssemblyCapacity, "assembly area size");
static_assert(sizeof(LbDecodeBuffer::numberText) == kNumberTextCapacity, "number text size");
static_assert(sizeof(LbDecodeBuffer::nameText) == kNameTextCapacity, "name text size");

#endif  // LINEBOX_DECODE_DECODE_BUFFER_H
