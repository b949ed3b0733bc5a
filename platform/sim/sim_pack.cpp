// SPDX-License-Identifier: MIT
#include "platform/sim/sim_pack.h"

#include <cstring>

#include "platform/sim/sim_models.h"

namespace {

// Payload bytes one input report carries, per model 1..4.
constexpr int kPayloadPerReport[5] = {0, 7, 7, 3, 8};

// Models 1 and 2: 00, header with the count, payload, zero fill.
void PackCounted(unsigned char* report, const unsigned char* payload, int n, unsigned char flag) {
    report[1] = static_cast<unsigned char>(n | flag);
    std::memcpy(report + 2, payload, static_cast<size_t>(n));
}

// Model 3: three data bytes; bit 0 of the third travels in bit 7 of byte 1, because bit 0 of
// byte 4 is the index bit that tells a new report from a repeated one. Missing bytes read as
// 0xFF, as the box leaves them.
void PackIndexed(unsigned char* report, const unsigned char* payload, int n, int indexBit) {
    unsigned char data[3] = {0xFF, 0xFF, 0xFF};
    std::memcpy(data, payload, static_cast<size_t>(n));
    report[1] = static_cast<unsigned char>((data[2] & 0x01) << 7);
    report[2] = data[0];
    report[3] = data[1];
    report[4] = static_cast<unsigned char>((data[2] & 0xFE) | (indexBit & 1));
}

}  // namespace

int SimPackInput(int model, const unsigned char* bytes, int length, bool ackBit, int* indexBit,
                 unsigned char* reports, int capacity) {
    const SimModel* row = SimModelOf(model);
    if (row == nullptr || length < 0 || (bytes == nullptr && length > 0) || indexBit == nullptr ||
        capacity < 0) {
        return -1;
    }
    int per = kPayloadPerReport[model];
    int count = (length + per - 1) / per;
    int size = static_cast<int>(row->readSize);
    if (count > capacity / size || (count > 0 && reports == nullptr)) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        unsigned char* report = reports + i * size;
        const unsigned char* payload = bytes + i * per;
        int n = length - i * per < per ? length - i * per : per;
        std::memset(report, model == 4 ? 0xFF : 0x00, static_cast<size_t>(size));
        report[0] = 0x00;
        switch (model) {
            case 1:
                PackCounted(report, payload, n, 0x00);
                break;
            case 2:
                PackCounted(report, payload, n, ackBit ? 0x80 : 0x00);
                break;
            case 3:
                PackIndexed(report, payload, n, *indexBit);
                *indexBit ^= 1;
                break;
            default:
                std::memcpy(report + 1, payload, static_cast<size_t>(n));
                break;
        }
    }
    return count;
}
