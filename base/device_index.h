// SPDX-License-Identifier: MIT
// The device indexes the transport's entry points take: a slot 1..kSlotCount, or one of the
// two indexes that stand for open devices in general.
#ifndef LINEBOX_BASE_DEVICE_INDEX_H
#define LINEBOX_BASE_DEVICE_INDEX_H

constexpr int kSlotCount = 128;
constexpr int kIndexFirstDevice = -3;  // the first open device
constexpr int kIndexEveryDevice = -2;  // every open device

#endif  // LINEBOX_BASE_DEVICE_INDEX_H
