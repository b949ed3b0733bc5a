#include "tools/monitor/call_events.h"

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
            *state = BoxState{};
        }
    } else if (code == 11) {
        state->ringing = true;
        state->lastRingMs = timeMs;
    } else if (code == 14) {
        state->ringing = true;
        state->lastRingMs = timeMs;
        state->number = SplitCallText(text).number;
    } else if (hook == HookChange::kOffHook) {
        state->offHook = true;
        state->ringing = false;
    } else if (hook == HookChange::kOnHook) {
        state->offHook = false;
        state->ringing = false;
        state->number.clear();
    }
    return before.attached != state->attached || before.ringing != state->ringing ||
           before.offHook != state->offHook || before.number != state->number;
}
