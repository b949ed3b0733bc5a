// SPDX-License-Identifier: MIT
#include "tools/monitor/call_events.h"

#include <ctime>

const char* CallDirectionName(CallDirection direction) {
    switch (direction) {
        case CallDirection::kIncoming:
            return "incoming";
        case CallDirection::kMissed:
            return "missed";
        case CallDirection::kAnswered:
            return "answered";
        case CallDirection::kDialled:
            return "dialled";
        case CallDirection::kNone:
            break;
    }
    return "";
}

CallDirection DirectionOfEvent(int code) {
    switch (code) {
        case 14:
            return CallDirection::kIncoming;
        case 24:
            return CallDirection::kMissed;
        case 25:
            return CallDirection::kAnswered;
        case 26:
            return CallDirection::kDialled;
        default:
            return CallDirection::kNone;
    }
}

CallText SplitCallText(const std::string& text) {
    constexpr size_t kStampLength = 8;
    CallText split;
    if (text.size() >= kStampLength) {
        split.boxDate = text.substr(0, kStampLength);
        split.number = text.substr(kStampLength);
    }
    return split;
}

int64_t BoxDateToMs(const std::string& boxDate, int64_t nowMs) {
    if (boxDate.size() != 8) {
        return -1;
    }
    int fields[4];
    for (int i = 0; i < 4; ++i) {
        char high = boxDate[2 * i];
        char low = boxDate[2 * i + 1];
        if (high < '0' || high > '9' || low < '0' || low > '9') {
            return -1;
        }
        fields[i] = (high - '0') * 10 + (low - '0');
    }
    int month = fields[0];
    int day = fields[1];
    int hour = fields[2];
    int minute = fields[3];
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) {
        return -1;
    }
    time_t now = static_cast<time_t>(nowMs / 1000);
    tm local;
    localtime_r(&now, &local);
    for (int yearsBack = 0; yearsBack < 2; ++yearsBack) {
        tm stamp = {};
        stamp.tm_year = local.tm_year - yearsBack;
        stamp.tm_mon = month - 1;
        stamp.tm_mday = day;
        stamp.tm_hour = hour;
        stamp.tm_min = minute;
        stamp.tm_isdst = -1;
        time_t at = mktime(&stamp);
        if (at == static_cast<time_t>(-1) || stamp.tm_mday != day) {
            continue;  // 31 April, or 29 February of a year without it
        }
        int64_t ms = static_cast<int64_t>(at) * 1000;
        if (ms <= nowMs + 86400000LL) {
            return ms;
        }
    }
    return -1;
}

HookChange HookChangeOfEvent(int code) {
    if (code == 5 || code == 7) {
        return HookChange::kOffHook;
    }
    if (code == 6 || code == 8) {
        return HookChange::kOnHook;
    }
    return HookChange::kNone;
}

bool ApplyToBoxState(BoxState* state, int code, int64_t timeMs, const std::string& text) {
    BoxState before = *state;
    HookChange hook = HookChangeOfEvent(code);
    if (code == 1) {
        ++state->attached;
    } else if (code == 2) {
        if (state->attached > 0) {
            --state->attached;
        }
        if (state->attached == 0) {
            *state = BoxState{};  // no box: no call to show either
        }
    } else if (code == 11 || code == 14) {
        // A ring after the last one lapsed (or while nobody is on the line) begins a new call.
        if (!RingingAt(*state, timeMs) && !state->offHook) {
            state->callMs = timeMs;
            state->number.clear();
            state->answered = false;
        }
        state->ringing = true;
        state->lastRingMs = timeMs;
        if (code == 14) {
            state->number = SplitCallText(text).number;
        }
    } else if (hook == HookChange::kOffHook) {
        if (RingingAt(*state, timeMs)) {
            state->answered = true;
        }
        state->offHook = true;
        state->ringing = false;
    } else if (hook == HookChange::kOnHook) {
        state->offHook = false;
        state->ringing = false;
    }
    return before.attached != state->attached || before.ringing != state->ringing ||
           before.offHook != state->offHook || before.number != state->number ||
           before.callMs != state->callMs || before.answered != state->answered;
}

bool RingingAt(const BoxState& state, int64_t nowMs) {
    return state.ringing && nowMs - state.lastRingMs < kRingingLapseMs;
}

const char* CallOutcomeAt(const BoxState& state, int64_t nowMs) {
    if (state.callMs == 0) {
        return "";
    }
    if (RingingAt(state, nowMs)) {
        return "ringing";
    }
    return state.answered ? "answered" : "missed";
}
