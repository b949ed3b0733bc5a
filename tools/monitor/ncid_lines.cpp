// SPDX-License-Identifier: MIT
#include "tools/monitor/ncid_lines.h"

#include <cstdio>
#include <ctime>

#include "linebox.h"

namespace {

// Names longer than this are cut: the protocol's clients expect at most 50 characters.
constexpr size_t kNameLimit = 50;
// Counted in bytes, like every limit given to NcidField, so a text with multi-byte characters
// holds fewer characters than this.
constexpr size_t kFieldLimit = 64;

// The buffers are larger than the usual text because %02d sets a minimum width, not a maximum:
// three ints of up to 11 characters need 34 bytes with the terminator, two need 23.
struct LocalStamp {
    char date[40];  // mmddyyyy
    char time[24];  // hhmm
};

// tm counts months from 0 and years from 1900, hence the additions: 5 March 2024, 14:07 local
// time, arrives as tm_mon 2 and tm_year 124 and gives "03052024" and "1407". localtime_r fills the
// caller's own tm, so threads do not share a result.
LocalStamp StampOf(int64_t timeMs) {
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    LocalStamp stamp{};
    std::snprintf(stamp.date, sizeof stamp.date, "%02d%02d%04d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    std::snprintf(stamp.time, sizeof stamp.time, "%02d%02d", local.tm_hour, local.tm_min);
    return stamp;
}

// The number as the protocol's clients know it: its special words for the box's P and O.
std::string NumberField(const std::string& number) {
    if (number == "P") {
        return "PRIVATE";
    }
    if (number == "O") {
        return "OUT-OF-AREA";
    }
    return NcidField(number, kFieldLimit, "NO-NUMBER");
}

// A contact's name wins even for a withheld number; without one, "P" puts PRIVATE in NAME as well
// as in NMBR, rather than NO NAME.
std::string NameField(const NcidCall& call) {
    if (call.caller.name.empty() && (call.number == "P" || call.number == "O")) {
        return NumberField(call.number);
    }
    return NcidField(call.caller.name, kNameLimit, "NO NAME");
}

// The number types of CallerInfo in the protocol's words.
std::string TypeField(const std::string& type) {
    static const struct {
        const char* ours;
        const char* theirs;
    } kTypes[] = {
        {"fixed", "FIX"},        {"mobile", "CELL"},        {"fixed-or-mobile", "FIX/CELL"},
        {"toll-free", "T-FREE"}, {"premium-rate", "PRMUM"}, {"shared-cost", "SHARED"},
        {"voip", "VOIP"},        {"personal", "PERSON"},    {"pager", "PAGER"},
        {"uan", "UAN"},          {"voicemail", "VMAIL"},
    };
    for (const auto& entry : kTypes) {
        if (type == entry.ours) {
            return entry.theirs;
        }
    }
    // An empty or unlisted type ends here, so the NTYPE pair is still present in the line.
    return "-";
}

// The pairs every call line carries after its date and time.
std::string CallerPairs(const NcidCall& call) {
    // Opens and closes with '*', so the text before it must end in a bare value, as "*MESG*NONE"
    // does.
    return "*FNMBR*" + NcidField(call.caller.formatted, kFieldLimit, "-") + "*NTYPE*" +
           TypeField(call.caller.type) + "*LOCA*" + NcidField(call.caller.area, kFieldLimit, "-") +
           "*NAME*" + NameField(call) + "*";
}

}  // namespace

// The order matters: replace, cut, then trim, since a cut can leave a space at the new end.
std::string NcidField(const std::string& text, size_t limit, const char* empty) {
    std::string out;
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative, hence below
    // 0x20, and turn them into spaces.
    for (unsigned char ch : text) {
        out += (ch == '*' || ch < 0x20 || ch == 0x7F) ? ' ' : static_cast<char>(ch);
    }
    if (out.size() > limit) {
        // out[cut] is the first byte to go. With limit 50 and a two-byte character at bytes 49 and
        // 50, out[50] is a continuation byte, so the cut moves to 49 and the whole character is
        // left out.
        size_t cut = limit;
        // Back to the first byte of a UTF-8 character, so that no character is split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    size_t first = out.find_first_not_of(' ');
    // Covers an empty text and one that held nothing but stars, spaces or control bytes.
    if (first == std::string::npos) {
        return empty;
    }
    out.erase(0, first);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// A withheld call on slot 1 with no caller details gives "CID:
// *DATE*03052024*TIME*1407*LINE*1*NMBR*PRIVATE*MESG*NONE*FNMBR*-*NTYPE*-*LOCA*-*NAME*PRIVATE*".
std::string NcidCallLine(const char* type, const NcidCall& call) {
    LocalStamp stamp = StampOf(call.timeMs);
    return std::string(type) + ": *DATE*" + stamp.date + "*TIME*" + stamp.time + "*LINE*" +
           std::to_string(call.slot) + "*NMBR*" + NumberField(call.number) + "*MESG*NONE" +
           CallerPairs(call) + "\n";
}

std::string NcidMessageLine(const std::string& text, const NcidCall& call) {
    LocalStamp stamp = StampOf(call.timeMs);
    // NcidField takes the stars out of the text, so the first '*' in the line is the one that
    // follows the text.
    return "MSG: " + NcidField(text, 200, "-") + " ***DATE*" + stamp.date + "*TIME*" + stamp.time +
           "*LINE*" + std::to_string(call.slot) + "*NMBR*" + NumberField(call.number) +
           "*MTYPE*IN" + CallerPairs(call) + "\n";
}

std::vector<std::string> NcidGreeting() {
    return {"200 Server: linebox-monitor (linebox) " LINEBOX_VERSION "\n",
            "210 API: 1.11 Feature Set 1\n"};
}

std::vector<std::string> NcidLogLines(bool haveLog, const std::vector<std::string>& calls) {
    std::vector<std::string> lines;
    // Without a log `calls` is ignored. The lines in `calls` must bring their own "\n", as they
    // are passed on unchanged.
    if (!haveLog) {
        lines.push_back("253 No Call log\n");
    } else if (calls.empty()) {
        lines.push_back("252 Call log empty\n");
    } else {
        lines.push_back("254 Start of call log\n");
        lines.insert(lines.end(), calls.begin(), calls.end());
        lines.push_back("250 End of call log\n");
    }
    lines.push_back("300 End of connection startup\n");
    return lines;
}

std::string NcidLineForEvent(int code, const NcidCall& call) {
    switch (code) {
        case 14:
            return NcidCallLine(kNcidIncoming, call);
        case 24:
            return NcidMessageLine("Missed call", call);
        case 26:
            return NcidCallLine(kNcidOutgoing, call);
        default:
            return "";
    }
}
