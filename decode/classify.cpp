#include "decode/classify.h"

#include "decode/caller_data.h"
#include "decode/value_rules.h"
#include "trace/trace.h"

namespace {

int KeyNumberValue(uint8_t keyCode) {
    return FindKeyNumber(keyCode);
}

constexpr uint8_t kLongFormPrefix = 0xF8;
constexpr uint8_t kHandsFreeOnHookStatus = 0xE4;
constexpr int kHandsFreeOnHookEvent = 8;
constexpr uint8_t kVerificationType = 0x88;
constexpr int kVerificationEvent = 40;

}  // namespace

const StatusEvent StatusEventTable[kStatusEventCount] = {
    {7, 0xE3},  {8, 0xE4},  {5, 0xE7},  {6, 0xE8},  {9, 0xE9},  {10, 0xEA}, {15, 0xD3},
    {22, 0xEB}, {11, 0xE5}, {27, 0xD7}, {29, 0xE6}, {31, 0xED}, {32, 0xEE}, {33, 0xEF},
};

const FramePattern FramePatternTable[kFramePatternCount] = {
    {12, 4, 3, {0xFF, 0x02, 0xE1, 0}, KeyNumberValue},
    {13, 4, 3, {0xFF, 0x02, 0xAB, 0}, StatusAnswerValue},
    {28, 4, 3, {0xFF, 0x02, 0x81, 0}, ByteValue},
    {16, 4, 3, {0xFF, 0x02, 0xD8, 0}, DtmfDigitValue},
    {34, 4, 3, {0xFF, 0x02, 0xD9, 0}, DtmfDigitValue},
    {30, 4, 3, {0xFF, 0x02, 0xEC, 0}, ByteValue},
    {37, 4, 3, {0xFF, 0x02, 0x85, 0}, HardwareTypeValue},
    {38, 4, 3, {0xFF, 0x02, 0x5C, 0}, ByteValue},
    {39, 4, 3, {0xFF, 0x02, 0x82, 0}, ByteValue},
};

namespace {

int LookupStatusEvent(uint8_t status) {
    for (const StatusEvent& row : StatusEventTable) {
        if (row.status == status) {
            return row.code;
        }
    }
    return 0;
}

const FramePattern* MatchFramePattern(const uint8_t* frame, int length) {
    for (const FramePattern& row : FramePatternTable) {
        if (length < row.minimumLength) {
            continue;
        }
        bool same = true;
        for (int i = 0; i < row.compareCount && same; ++i) {
            same = frame[i] == row.pattern[i];
        }
        if (same) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void ClassifyFrame(const uint8_t* frame, int length, const DecodeTarget* target) {
    // frame[3] may be the trailing zero of a three-byte frame, which is never a match.
    if (frame[2] == kLongFormPrefix && frame[3] == kHandsFreeOnHookStatus) {
        EmitEvent(target, kHandsFreeOnHookEvent, 0);
        return;
    }
    if (frame[1] == 1) {
        int code = LookupStatusEvent(frame[2]);
        if (code != 0) {
            EmitEvent(target, code, 0);
            return;
        }
    }
    if (const FramePattern* row = MatchFramePattern(frame, length)) {
        EmitEvent(target, static_cast<int>(row->code), row->value(frame[3]));
        return;
    }
    if (DecodeCallerOrDeviceFrame(frame, length, target)) {
        return;
    }
    if (length >= kVerificationFrameLength && frame[2] == kVerificationType) {
        StoreVerificationResult(frame);
        EmitEvent(target, kVerificationEvent, reinterpret_cast<intptr_t>(&g_verificationBlock));
    }
    TraceLog("unkown??\n");
    EmitEvent(target, LB_EVT_UNKNOWN, 0);
}
