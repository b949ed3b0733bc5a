// SPDX-License-Identifier: MIT
// The slot store's file layout, kept apart from the file handling so that it can be checked
// on its own. All numbers are little-endian:
//   "LBSLOT1\n"                       8 bytes
//   count                             u32
//   count times: name length u32, type u32, data length u32, name bytes, data bytes
// The file holds exactly this and nothing more.
#ifndef LINEBOX_PLATFORM_POSIX_SLOT_STORE_FORMAT_H
#define LINEBOX_PLATFORM_POSIX_SLOT_STORE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bounds as the registry has them for names; data and counts are far above what the library
// writes (one DWORD per device path) and keep a hostile file from costing much.
constexpr size_t kSlotNameMax = 16383;
constexpr size_t kSlotDataMax = 4096;
constexpr size_t kSlotValueMax = 4096;
constexpr size_t kSlotFileMax = 1024 * 1024;

struct SlotValue {
    std::string name;
    uint32_t type;
    std::vector<unsigned char> data;
};

// False when the bytes are not a well-formed store within the bounds above; *values is then
// left empty.
bool DecodeSlotValues(const unsigned char* bytes, size_t length, std::vector<SlotValue>* values);
std::vector<unsigned char> EncodeSlotValues(const std::vector<SlotValue>& values);

#endif  // LINEBOX_PLATFORM_POSIX_SLOT_STORE_FORMAT_H
