// SPDX-License-Identifier: MIT
#include "platform/posix/slot_store_format.h"

#include <cstring>

namespace {

constexpr char kMagic[8] = {'L', 'B', 'S', 'L', 'O', 'T', '1', '\n'};

struct Reader {
    const unsigned char* at;
    size_t left;

    bool Word(uint32_t* out) {
        if (left < 4) {
            return false;
        }
        *out = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
               static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
        at += 4;
        left -= 4;
        return true;
    }
    bool Bytes(size_t count, const unsigned char** out) {
        if (left < count) {
            return false;
        }
        *out = at;
        at += count;
        left -= count;
        return true;
    }
};

void PutWord(std::vector<unsigned char>* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<unsigned char>(value >> shift));
    }
}

}  // namespace

bool DecodeSlotValues(const unsigned char* bytes, size_t length, std::vector<SlotValue>* values) {
    values->clear();
    if (bytes == nullptr || length > kSlotFileMax || length < sizeof kMagic ||
        std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return false;
    }
    Reader in{bytes + sizeof kMagic, length - sizeof kMagic};
    uint32_t count;
    if (!in.Word(&count) || count > kSlotValueMax) {
        return false;
    }
    std::vector<SlotValue> decoded;
    decoded.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameLength, type, dataLength;
        const unsigned char* name;
        const unsigned char* data;
        if (!in.Word(&nameLength) || !in.Word(&type) || !in.Word(&dataLength) ||
            nameLength > kSlotNameMax || dataLength > kSlotDataMax ||
            !in.Bytes(nameLength, &name) || !in.Bytes(dataLength, &data) ||
            std::memchr(name, '\0', nameLength) != nullptr) {
            return false;
        }
        decoded.push_back({std::string(reinterpret_cast<const char*>(name), nameLength), type,
                           std::vector<unsigned char>(data, data + dataLength)});
    }
    if (in.left != 0) {
        return false;
    }
    *values = std::move(decoded);
    return true;
}

std::vector<unsigned char> EncodeSlotValues(const std::vector<SlotValue>& values) {
    std::vector<unsigned char> out(kMagic, kMagic + sizeof kMagic);
    PutWord(&out, static_cast<uint32_t>(values.size()));
    for (const SlotValue& value : values) {
        PutWord(&out, static_cast<uint32_t>(value.name.size()));
        PutWord(&out, value.type);
        PutWord(&out, static_cast<uint32_t>(value.data.size()));
        out.insert(out.end(), value.name.begin(), value.name.end());
        out.insert(out.end(), value.data.begin(), value.data.end());
    }
    return out;
}
