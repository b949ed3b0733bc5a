// SPDX-License-Identifier: MIT
#include "decode/value_rules.h"

#include "protocol/command_table.h"

VerificationBlock g_verificationBlock = {};

uint8_t FindKeyNumber(uint8_t keyCode) {
    for (int number = 0; number < kKeyCodeCount; ++number) {
        if (g_commandTable.bytes[kKeyCodesPosition + number] == keyCode) {
            return static_cast<uint8_t>(number);
        }
    }
    return kNoValue;
}

int StatusAnswerValue(uint8_t answer) {
    switch (answer) {
        case 0x00:
            return 0;
        case 0x02:
            return 1;
        case 0x06:
            return 2;
        case 0x07:
            return 3;
        default:
            return kNoValue;
    }
}

int DtmfDigitValue(uint8_t digit) {
    // 10..14 are the DTMF symbols beside the digits; hosts know them by these values.
    static const uint8_t kSymbols[] = {41, 42, 46, 44, 45};
    if (digit <= 9) {
        return digit;
    }
    if (digit <= 14) {
        return kSymbols[digit - 10];
    }
    return kNoValue;
}

int HardwareTypeValue(uint8_t type) {
    struct HardwareType {
        uint8_t code;
        uint8_t value;
    };
    static const HardwareType kHardwareTypes[] = {
        {0x00, 1}, {0x01, 2}, {0x82, 3}, {0x83, 4}, {0x84, 5},
    };
    for (const HardwareType& row : kHardwareTypes) {
        if (row.code == type) {
            return row.value;
        }
    }
    return 0;
}

int ByteValue(uint8_t value) {
    return value;
}

void StoreVerificationResult(const uint8_t* frame) {
    const uint8_t flags = frame[8];
    for (int k = 0; k < kVerificationBlockSize; ++k) {
        uint8_t value = frame[3 + k];
        if ((flags >> k) & 1u) {
            value |= 1u;
        }
        g_verificationBlock.bytes[k].store(value, std::memory_order_relaxed);
    }
}
