// SPDX-License-Identifier: MIT
#include "decode/caller_data.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "decode/decode_sink.h"
#include "platform/platform.h"
#include "protocol/command_table.h"
#include "protocol/event_names.h"
#include "trace/trace.h"

const TypeEvent CallerDataTable[5] = {
    {0xD1, LB_EVT_INCOMING_CALL},         {0xD2, LB_EVT_INCOMING_CALL},
    {0xD4, LB_EVT_MISSED_CALL_UPLOAD},    {0xD5, LB_EVT_ANSWERED_CALL_UPLOAD},
    {0xD6, LB_EVT_DIALLED_NUMBER_UPLOAD},
};

const DeviceInfoRow DeviceInfoTable[3] = {
    {0x83, LB_EVT_MANUFACTURER_CODE, false},
    {0x84, LB_EVT_SERIAL_NUMBER, false},
    {0x82, LB_EVT_VERIFY_SETTING, true},
};

namespace {

constexpr int kTimeStampCharacters = 8;
constexpr int kLongFormLength = 10;  // caller ID with number: 10 frame bytes or more
constexpr int kDialledShortest = 6;  // dialled number: the time stamp needs bytes 3..6
constexpr int kNoNumberMarker = 0xEE;
constexpr uint8_t kEndNibble = 0x0F;
const char kDialledLetters[] = "*#PBC";
const char kDeviceInfoLetters[] = "ABCDE";

// Character k of a packed digit run: high nibble for even k, low nibble for odd k.
uint8_t NibbleAt(const uint8_t* digits, int k) {
    uint8_t b = digits[k / 2];
    return (k % 2 == 0) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
}

// The tens (even k) or units (odd k) of the time-stamp byte for character k.
unsigned TimeStampValue(const uint8_t* stamp, int k) {
    unsigned b = stamp[k / 2];
    return (k % 2 == 0) ? b / 10 : b % 10;
}

void Append(DecodedText* out, char c) {
    if (out->length < kNumberTextLongest) {
        out->text[out->length++] = c;
        out->text[out->length] = '\0';
    }
}

int ClampTwoDigits(int value) {
    return value < 0 ? 0 : (value > 99 ? 99 : value);
}

void AppendLocalTimeStamp(DecodedText* out) {
    PlatLocalTime now = {};
    PlatGetLocalTime(&now);
    char stamp[kTimeStampCharacters + 1];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d", ClampTwoDigits(now.month),
                  ClampTwoDigits(now.day), ClampTwoDigits(now.hour), ClampTwoDigits(now.minute));
    for (int i = 0; i < kTimeStampCharacters; ++i) {
        Append(out, stamp[i]);
    }
}

// The letter paired with `match` in the command table's list, or 0. The list ends at the first
// entry whose letter is 0.
uint8_t FindPairedLetter(uint8_t match) {
    for (int pos = kLetterPairsPosition; pos + 1 < kLetterPairsEnd; pos += 2) {
        uint8_t letter = g_commandTable.bytes[pos + 1];
        if (letter == 0) {
            break;
        }
        if (g_commandTable.bytes[pos] == match) {
            return letter;
        }
    }
    return 0;
}

// Digits 0..9, 10..14 from `letters`, 15 ends the text. Reads only frame bytes before `end`.
void AppendPackedText(const uint8_t* frame, int first, int end, int characters, const char* letters,
                      DecodedText* out) {
    for (int k = out->length; k < characters && first + k / 2 < end; ++k) {
        uint8_t nibble = NibbleAt(frame + first, k);
        if (nibble == kEndNibble || out->length >= kNumberTextLongest) {
            return;
        }
        Append(out, nibble <= 9 ? static_cast<char>('0' + nibble) : letters[nibble - 10]);
    }
}

void DecodeLongCallerId(const uint8_t* frame, int length, DecodedText* out) {
    const uint8_t count = frame[4];
    const int characters = (count >> 4) * 10 + (count & 0x0F) + 6;
    TraceLog("AnalyzeCallID:\n");
    // The count may promise more than the frame holds; show only what is there.
    const int available = length - 5;
    TraceHexDump(frame + 5, characters < available ? characters : available);

    for (int k = 0; k < kTimeStampCharacters; ++k) {
        unsigned value = TimeStampValue(frame + 5, k);
        Append(out, static_cast<char>('0' + (value > 9 ? 9 : value)));
    }
    for (int k = kTimeStampCharacters; k < characters && 5 + k / 2 < length; ++k) {
        uint8_t nibble = NibbleAt(frame + 5, k);
        if (nibble >= 10 || out->length >= kNumberTextLongest) {
            break;
        }
        Append(out, static_cast<char>('0' + nibble));
    }
    TraceLog("Output:\n");
    TraceHexDump(reinterpret_cast<const unsigned char*>(out->text), out->length);
}

void DecodeNoNumberCallerId(const uint8_t* frame, int length, DecodedText* out) {
    if (length < 4 || frame[3] != kNoNumberMarker) {
        return;
    }
    uint8_t letter = FindPairedLetter(frame[4]);
    if (letter == 0) {
        return;
    }
    AppendLocalTimeStamp(out);
    Append(out, static_cast<char>(letter));
}

void ClearText(DecodedText* out) {
    std::memset(out, 0, sizeof *out);
}

template <typename T>
void StoreRelaxed(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace

void DecodeCallerId(const uint8_t* frame, int length, DecodedText* out) {
    ClearText(out);
    TraceLog("len:%d", length);
    if (length >= kLongFormLength) {
        DecodeLongCallerId(frame, length, out);
    } else {
        DecodeNoNumberCallerId(frame, length, out);
    }
}

void DecodeDialledNumber(const uint8_t* frame, int length, DecodedText* out) {
    ClearText(out);
    if (length < kDialledShortest) {
        return;
    }
    // The last seven bytes of a dialled-number frame never hold digits.
    const int characters = 2 * frame[1] - 16;
    for (int k = 0; k < kTimeStampCharacters; ++k) {
        unsigned value = TimeStampValue(frame + 3, k);
        // The first character of the value in decimal: 10..25 give their tens digit.
        Append(out, static_cast<char>('0' + (value > 9 ? value / 10 : value)));
    }
    AppendPackedText(frame, 3, length, characters, kDialledLetters, out);
}

void DecodeDeviceInfo(const uint8_t* frame, int length, DecodedText* out) {
    ClearText(out);
    AppendPackedText(frame, 3, length, 2 * frame[1] - 2, kDeviceInfoLetters, out);
    if (out->length == 0) {
        std::memcpy(out->text, "NULL", 5);
        out->length = 4;
    }
}

void StoreDecodedText(LbDecodeBuffer* buffer, const DecodedText& text, bool clearName) {
    // Odd while the texts change: a reader on another thread that sees the sequence odd, or
    // changed across its copy, copies again (CopyStoredText).
    std::atomic_ref<uint32_t> sequence(buffer->textSequence);
    sequence.store(sequence.load(std::memory_order_relaxed) | 1u, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    StoreRelaxed(buffer->nameLength, 0);
    StoreRelaxed(buffer->numberLength, 0);
    // The text is zero beyond its length, so this clears the rest of the field as well.
    for (int i = 0; i < kNumberTextCapacity; ++i) {
        StoreRelaxed(buffer->numberText[i], static_cast<uint8_t>(text.text[i]));
    }
    if (clearName) {
        for (int i = 0; i < kNameTextCapacity; ++i) {
            StoreRelaxed(buffer->nameText[i], static_cast<uint8_t>(0));
        }
    }
    std::atomic_ref<int32_t>(buffer->numberLength).store(text.length, std::memory_order_release);
    sequence.store(sequence.load(std::memory_order_relaxed) + 1u, std::memory_order_release);
}

int CopyStoredText(LbDecodeBuffer* buffer, bool name, unsigned char* out) {
    uint8_t* text = name ? buffer->nameText : buffer->numberText;
    int32_t& lengthField = name ? buffer->nameLength : buffer->numberLength;
    const int capacity = name ? kNameTextCapacity : kNumberTextCapacity;
    std::atomic_ref<uint32_t> sequence(buffer->textSequence);
    for (int attempt = 0;; ++attempt) {
        uint32_t before = sequence.load(std::memory_order_acquire);
        int count = 0;
        if ((before & 1u) == 0) {
            count = std::atomic_ref<int32_t>(lengthField).load(std::memory_order_relaxed);
            // A length outside the field (the host can write the buffer) is cut to the field.
            count = count < 0 ? 0 : (count > capacity ? capacity : count);
            for (int i = 0; i < count; ++i) {
                out[i] = std::atomic_ref<uint8_t>(text[i]).load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) {
                return count;
            }
        }
        // The writer replaces a text in a moment; one preempted mid-way is waited out.
        if (attempt > 64) {
            PlatSleep(1);
        }
    }
}

bool DecodeCallerOrDeviceFrame(const uint8_t* frame, int length, const DecodeTarget* target) {
    const uint8_t type = frame[2];
    for (const TypeEvent& row : CallerDataTable) {
        if (row.type != type) {
            continue;
        }
        DecodedText text;
        if (row.code == LB_EVT_DIALLED_NUMBER_UPLOAD) {
            DecodeDialledNumber(frame, length, &text);
        } else {
            DecodeCallerId(frame, length, &text);
        }
        const char* name = EventStoredName(row.code);
        TraceLog("DLL (msg:%s, %s)\n", name != nullptr ? name : "", text.text);
        CurrentDecodeSink()->textEvent(target, row.code, text, 1);
        return true;
    }
    for (const DeviceInfoRow& row : DeviceInfoTable) {
        if (row.type != type) {
            continue;
        }
        DecodedText text;
        if (row.clearsOnly) {
            ClearText(&text);
            CurrentDecodeSink()->textEvent(target, kOutboxStoreOnly, text, 2);
            return false;
        }
        DecodeDeviceInfo(frame, length, &text);
        CurrentDecodeSink()->textEvent(target, row.code, text, 2);
        return true;
    }
    return false;
}
