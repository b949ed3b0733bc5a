// SPDX-License-Identifier: MIT
// The lines of the NCID protocol (a text protocol of caller-ID servers and their clients) that
// the monitor sends: the greeting, the call log a client gets when it connects, and a line per
// call as it happens. Pure functions over plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/monitor/caller_info.h"

// One call as a line tells it.
struct NcidCall {
    int64_t timeMs = 0;  // when it happened, host milliseconds since 1970 UTC
    int slot = 0;        // the box's slot: the line's LINE
    std::string number;  // the box's number text (without the date stamp); "P", "O" or "" too
    CallerInfo caller;   // who it is, from the contacts
};

// Line types of calls: an incoming call, an outgoing one; in the log sent at connect, CIDLOG
// and OUTLOG.
constexpr const char* kNcidIncoming = "CID";
constexpr const char* kNcidOutgoing = "OUT";
constexpr const char* kNcidIncomingLog = "CIDLOG";
constexpr const char* kNcidOutgoingLog = "OUTLOG";

// "TYPE: *DATE*mmddyyyy*TIME*hhmm*LINE*slot*NMBR*…*MESG*NONE*FNMBR*…*NTYPE*…*LOCA*…*NAME*…*\n"
// with the date and time in the local zone. A missing name is NO NAME, a missing number
// NO-NUMBER; the box's withheld and unavailable callers are PRIVATE and OUT-OF-AREA.
std::string NcidCallLine(const char* type, const NcidCall& call);

// A server message about a call: "MSG: text ***DATE*…*TIME*…*LINE*…*NMBR*…*MTYPE*IN*…*NAME*…*\n".
std::string NcidMessageLine(const std::string& text, const NcidCall& call);

// What a client gets first: the server's name, its API version and feature sets.
std::vector<std::string> NcidGreeting();
// The call log at connect: start, the lines (oldest first), end; or the line that says why none
// is sent ("252 Call log empty", "253 No Call log"); then the end of the start-up.
std::vector<std::string> NcidLogLines(bool haveLog, const std::vector<std::string>& calls);

// The line a library event gives its clients, "" for none: 14 (incoming call) a CID line,
// 24 (missed call uploaded) a MSG line "Missed call", 26 (dialled number uploaded) an OUT line
// at its box date stamp. 25 (answered call uploaded) and every other event give none.
std::string NcidLineForEvent(int code, const NcidCall& call);

// A field's data as the protocol can carry it: no '*', no line breaks or other control bytes
// (they become spaces), at most `limit` bytes cut on a UTF-8 character boundary, `empty` for
// nothing left.
std::string NcidField(const std::string& text, size_t limit, const char* empty);
