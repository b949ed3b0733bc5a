// SPDX-License-Identifier: MIT
// The LbSimSend calls: frames of the events a host handles, queued in the box's own reports.
// They read the library's key table, so they are linked only where the library's core is.
#include "api/sim_frames.h"
#include "linebox_sim.h"

namespace {

constexpr int kKeyCodesPosition = 32;  // g_GetID position of key number 0
constexpr int kKeyCount = 41;

int Send(int id, const unsigned char* frame, int length) {
    if (length <= 0) {
        return 0;
    }
    return LbSimFeedBytes(id, frame, length, 0) > 0 ? 1 : 0;
}

int SendStatus(int id, unsigned char status) {
    unsigned char frame[kSimFrameCapacity];
    return Send(id, frame, SimStatusFrame(status, frame));
}

int SendValue(int id, unsigned char type, int value) {
    if (value < 0 || value > 0xFE) {
        return 0;
    }
    unsigned char frame[kSimFrameCapacity];
    return Send(id, frame, SimValueFrame(type, static_cast<unsigned char>(value), frame));
}

}  // namespace

extern "C" {

int LbSimSendFrame(int id, const unsigned char* frame, int length) {
    return SimIsFrame(frame, length) ? Send(id, frame, length) : 0;
}

int LbSimSendRing(int id) {
    return SendStatus(id, 0xE5);
}

int LbSimSendCallerId(int id, const char* dateStamp, const char* number) {
    unsigned char frame[kSimFrameCapacity];
    return Send(id, frame, SimCallFrame(0xD1, dateStamp, number, frame));
}

int LbSimSendUpload(int id, int eventCode, const char* dateStamp, const char* number) {
    unsigned char frame[kSimFrameCapacity];
    switch (eventCode) {
        case LB_EVT_MISSED_CALL_UPLOAD:
            return Send(id, frame, SimCallFrame(0xD4, dateStamp, number, frame));
        case LB_EVT_ANSWERED_CALL_UPLOAD:
            return Send(id, frame, SimCallFrame(0xD5, dateStamp, number, frame));
        case LB_EVT_DIALLED_NUMBER_UPLOAD:
            return Send(id, frame, SimDialledFrame(dateStamp, number, frame));
        default:
            return 0;
    }
}

int LbSimSendUploadComplete(int id) {
    return SendStatus(id, 0xD7);
}

int LbSimSendHook(int id, int set, int offHook) {
    // Status bytes by set, off-hook first.
    static const unsigned char kHookStatus[3][2] = {{0xE7, 0xE8}, {0xE3, 0xE4}, {0xE9, 0xEA}};
    if (set < LB_SIM_HANDSET || set > LB_SIM_PARALLEL_SET) {
        return 0;
    }
    return SendStatus(id, kHookStatus[set][offHook != 0 ? 0 : 1]);
}

int LbSimSendKey(int id, int keyNumber) {
    if (keyNumber < 0 || keyNumber >= kKeyCount) {
        return 0;
    }
    // The box sends the key's code, which the library's table (factory settings included)
    // turns back into its number.
    return SendValue(id, 0xE1, g_GetID(kKeyCodesPosition + keyNumber));
}

int LbSimSendDtmf(int id, int digit) {
    return SendValue(id, 0xD8, SimDtmfCode(digit));
}

int LbSimSendParallelDigit(int id, int digit) {
    return SendValue(id, 0xD9, SimDtmfCode(digit));
}

int LbSimSendDialComplete(int id) {
    return SendStatus(id, 0xD3);
}

}  // extern "C"
