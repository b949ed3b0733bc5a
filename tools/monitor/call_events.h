// SPDX-License-Identifier: MIT
// What one library event means for the call log and for the box's state shown on the page.
// Pure functions over plain records: no storage, no clock.
#pragma once

#include <cstdint>
#include <string>

enum class CallDirection { kNone, kIncoming, kMissed, kAnswered, kDialled };

// "incoming", "missed", "answered", "dialled"; "" for kNone.
const char* CallDirectionName(CallDirection direction);

// The direction a call-bearing event gives its call: 14 incoming, 24 missed, 25 answered,
// 26 dialled; kNone for every other code.
CallDirection DirectionOfEvent(int code);

// The number text of a call-bearing event is the box's date stamp MMDDHHMM followed by the
// number; the two are kept apart. A text of fewer than eight characters has no stamp and no
// number (the box sends an empty text when it has no usable number).
struct CallText {
    std::string boxDate;
    std::string number;
};
CallText SplitCallText(const std::string& text);

// The moment a box date stamp MMDDHHMM names, in the local zone, as host milliseconds: in the
// year of `nowMs`, or the year before when that would lie more than a day after `nowMs` (a call
// of December uploaded in January). -1 for a stamp that names no moment (a box whose clock was
// never set sends zeros).
int64_t BoxDateToMs(const std::string& boxDate, int64_t nowMs);

// Hook events of the handset and the hands-free set.
enum class HookChange { kNone, kOffHook, kOnHook };
HookChange HookChangeOfEvent(int code);

// The box's state as the page shows it: boxes attached, the hook, and the current or last
// incoming call with its outcome.
struct BoxState {
    int attached = 0;        // boxes plugged in
    bool ringing = false;    // a ring seen and no hook change or removal since
    bool offHook = false;    // handset or hands-free set off-hook
    int64_t lastRingMs = 0;  // host time of the last ring
    int64_t callMs = 0;      // host time the current or last incoming call began; 0: none yet
    std::string number;      // its number, "" while unknown
    bool answered = false;   // taken off-hook while it rang
};

// Applies one event; returns true when the state changed.
bool ApplyToBoxState(BoxState* state, int code, int64_t timeMs, const std::string& text);

// A ring older than this no longer counts as ringing: the line rings every few seconds.
constexpr int64_t kRingingLapseMs = 8000;

// Ringing at host time `nowMs`: rung within kRingingLapseMs and not taken or ended since.
bool RingingAt(const BoxState& state, int64_t nowMs);

// The call's outcome at `nowMs`: "ringing", "answered", "missed"; "" when there was no call.
const char* CallOutcomeAt(const BoxState& state, int64_t nowMs);
