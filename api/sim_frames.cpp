// SPDX-License-Identifier: MIT
#include "api/sim_frames.h"

#include <cstring>

namespace {

constexpr unsigned char kLead = 0xFF;
constexpr int kStampValues = 4;
constexpr int kMaxCallDigits = 97;     // the count byte holds digits + 2 in BCD, up to 99
constexpr int kMaxDialledDigits = 40;  // keeps the frame within kSimFrameCapacity
constexpr int kDialledTrailer = 7;     // bytes after the digits the decoder never reads

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "MMDDHHMM" as the four values a frame carries.
bool StampValues(const char* stamp, unsigned char* out) {
    if (stamp == nullptr || std::strlen(stamp) != 2 * kStampValues) {
        return false;
    }
    for (int i = 0; i < kStampValues; ++i) {
        if (!IsDigit(stamp[2 * i]) || !IsDigit(stamp[2 * i + 1])) {
            return false;
        }
        out[i] = static_cast<unsigned char>((stamp[2 * i] - '0') * 10 + (stamp[2 * i + 1] - '0'));
    }
    return true;
}

// Packs nibbles high first; an odd count ends with an F nibble. Returns the bytes written.
int PackNibbles(const unsigned char* nibbles, int count, unsigned char* out) {
    int bytes = (count + 1) / 2;
    for (int i = 0; i < bytes; ++i) {
        unsigned char low = 2 * i + 1 < count ? nibbles[2 * i + 1] : 0x0F;
        out[i] = static_cast<unsigned char>((nibbles[2 * i] << 4) | low);
    }
    return bytes;
}

int DigitNibble(char c) {
    return IsDigit(c) ? c - '0' : -1;
}

int DialledNibble(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    const char* symbols = "*#PBC";
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    const char* at = upper != '\0' ? std::strchr(symbols, upper) : nullptr;
    return at != nullptr ? static_cast<int>(10 + (at - symbols)) : -1;
}

// The nibbles of a number's characters, or -1 when it is null, longer than `longest` or holds
// a character that nibbleOf refuses.
int NumberNibbles(const char* number, int longest, int (*nibbleOf)(char), unsigned char* out) {
    if (number == nullptr) {
        return -1;
    }
    int count = static_cast<int>(std::strlen(number));
    if (count > longest) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        int nibble = nibbleOf(number[i]);
        if (nibble < 0) {
            return -1;
        }
        out[i] = static_cast<unsigned char>(nibble);
    }
    return count;
}

}  // namespace

int SimStatusFrame(unsigned char status, unsigned char* out) {
    out[0] = kLead;
    out[1] = 0x01;
    out[2] = status;
    return 3;
}

int SimValueFrame(unsigned char type, unsigned char value, unsigned char* out) {
    out[0] = kLead;
    out[1] = 0x02;
    out[2] = type;
    out[3] = value;
    return 4;
}

int SimCallFrame(unsigned char type, const char* dateStamp, const char* number,
                 unsigned char* out) {
    unsigned char stamp[kStampValues];
    unsigned char nibbles[kMaxCallDigits];
    int digits = NumberNibbles(number, kMaxCallDigits, DigitNibble, nibbles);
    if (!StampValues(dateStamp, stamp) || digits < 0) {
        return -1;
    }
    // The text takes count + 6 characters: the eight of the stamp and the digits.
    int count = digits + 2;
    int at = 0;
    out[at++] = kLead;
    out[at++] = 0;  // length, below
    out[at++] = type;
    out[at++] = 0x00;
    out[at++] = static_cast<unsigned char>(((count / 10) << 4) | (count % 10));
    std::memcpy(out + at, stamp, sizeof stamp);
    at += kStampValues;
    at += PackNibbles(nibbles, digits, out + at);
    if (digits == 0) {
        // A frame of 9 bytes or less is the form without a number: one byte more keeps the
        // stamp, and its F nibble ends the digits at once.
        out[at++] = 0xF0;
    }
    out[1] = static_cast<unsigned char>(at - 2);
    return at;
}

int SimDialledFrame(const char* dateStamp, const char* number, unsigned char* out) {
    unsigned char stamp[kStampValues];
    unsigned char nibbles[kMaxDialledDigits];
    int digits = NumberNibbles(number, kMaxDialledDigits, DialledNibble, nibbles);
    if (!StampValues(dateStamp, stamp) || digits < 0) {
        return -1;
    }
    int at = 0;
    out[at++] = kLead;
    out[at++] = 0;  // length, below
    out[at++] = 0xD6;
    std::memcpy(out + at, stamp, sizeof stamp);
    at += kStampValues;
    at += PackNibbles(nibbles, digits, out + at);
    std::memset(out + at, 0x00, kDialledTrailer);
    at += kDialledTrailer;
    // The decoder reads 2 L - 16 characters: the stamp's eight and the digit bytes' nibbles.
    out[1] = static_cast<unsigned char>(at - 2);
    return at;
}

int SimDtmfCode(int digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit == '*') {
        return 10;
    }
    return digit == '#' ? 11 : -1;
}

bool SimIsFrame(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length < 3 || bytes[0] != kLead || bytes[1] != length - 2) {
        return false;
    }
    for (int i = 1; i < length; ++i) {
        if (bytes[i] == kLead) {
            return false;
        }
    }
    return true;
}
