// SPDX-License-Identifier: MIT
#include "decode/classify.h"

#include "decode/caller_data.h"
#include "decode/decode_sink.h"
#include "decode/value_rules.h"
#include "trace/trace.h"

namespace {

int KeyNumberValue(uint8_t keyCode) {
    return FindKeyNumber(keyCode);
}

constexpr uint8_t kLongFormPrefix = 0xF8;
constexpr uint8_t kHandsFreeOnHookStatus = 0xE4;
constexpr uint8_t kVerificationType = 0x88;

}  // namespace

const StatusEvent StatusEventTable[kStatusEventCount] = {
    {LB_EVT_HANDSFREE_OFFHOOK, 0xE3}, {LB_EVT_HANDSFREE_ONHOOK, 0xE4},
    {LB_EVT_HANDSET_OFFHOOK, 0xE7},   {LB_EVT_HANDSET_ONHOOK, 0xE8},
    {LB_EVT_PARALLEL_OFFHOOK, 0xE9},  {LB_EVT_PARALLEL_ONHOOK, 0xEA},
    {LB_EVT_DIAL_COMPLETE, 0xD3},     {LB_EVT_BUSY_TONE, 0xEB},
    {LB_EVT_RINGING, 0xE5},           {LB_EVT_UPLOAD_COMPLETE, 0xD7},
    {LB_EVT_CID_RESTART, 0xE6},       {LB_EVT_BATTERY_LOW, 0xED},
    {LB_EVT_NETPHONE_OFFHOOK, 0xEE},  {LB_EVT_NETPHONE_ONHOOK, 0xEF},
};

const FramePattern FramePatternTable[kFramePatternCount] = {
    {LB_EVT_KEY, 4, 3, {0xFF, 0x02, 0xE1, 0}, KeyNumberValue},
    {LB_EVT_STATUS_QUERY, 4, 3, {0xFF, 0x02, 0xAB, 0}, StatusAnswerValue},
    {LB_EVT_VERSION, 4, 3, {0xFF, 0x02, 0x81, 0}, ByteValue},
    {LB_EVT_OFFHOOK_DTMF, 4, 3, {0xFF, 0x02, 0xD8, 0}, DtmfDigitValue},
    {LB_EVT_PARALLEL_DIALLING, 4, 3, {0xFF, 0x02, 0xD9, 0}, DtmfDigitValue},
    {LB_EVT_REDIAL_UPLOAD, 4, 3, {0xFF, 0x02, 0xEC, 0}, ByteValue},
    {LB_EVT_HARDWARE_TYPE, 4, 3, {0xFF, 0x02, 0x85, 0}, HardwareTypeValue},
    {LB_EVT_VOLUME_CHANGE, 4, 3, {0xFF, 0x02, 0x5C, 0}, ByteValue},
    {LB_EVT_VERIFY_SETTING, 4, 3, {0xFF, 0x02, 0x82, 0}, ByteValue},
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
    const DecodeSink* sink = CurrentDecodeSink();
    // frame[3] may be the trailing zero of a three-byte frame, which is never a match.
    if (frame[2] == kLongFormPrefix && frame[3] == kHandsFreeOnHookStatus) {
        sink->event(target, LB_EVT_HANDSFREE_ONHOOK, 0);
        return;
    }
    if (frame[1] == 1) {
        int code = LookupStatusEvent(frame[2]);
        if (code != 0) {
            sink->event(target, code, 0);
            return;
        }
    }
    if (const FramePattern* row = MatchFramePattern(frame, length)) {
        sink->event(target, static_cast<int>(row->code), row->value(frame[3]));
        return;
    }
    if (DecodeCallerOrDeviceFrame(frame, length, target)) {
        return;
    }
    if (length >= kVerificationFrameLength && frame[2] == kVerificationType) {
        StoreVerificationResult(frame);
        sink->event(target, LB_EVT_VERIFY_RESULT, reinterpret_cast<intptr_t>(&g_verificationBlock));
    }
    TraceLog("unkown??\n");
    sink->event(target, LB_EVT_UNKNOWN, 0);
}
