// SPDX-License-Identifier: MIT
// Who is calling, as every output of the monitor shows it: the name from the user's contacts or
// from a name stored on the page, and the number as people read it, with its type and area.
#pragma once

#include <string>

struct CallerInfo {
    // A name stored on the page, else one from the contacts; "" when nobody has the number.
    std::string name;
    // The number as it is written: the home region's national form ("071-234 56 78"), the
    // international form for other countries ("+49 30 1234567"), "withheld" and "unavailable"
    // for the box's P and O, the box's text when the number cannot be read as one, "" for none.
    std::string formatted;
    // "fixed", "mobile", "fixed-or-mobile", "toll-free", "premium-rate", "shared-cost", "voip",
    // "personal", "pager", "uan", "voicemail"; "" when not known.
    std::string type;
    // Where the number belongs, as the geocoder names it ("Stockholm", "Germany"); "" when it
    // does not know.
    std::string area;
    // The number in E.164 ("+46712345678"): one key for all the ways of writing it. The box's
    // text itself for what is no telephone number ("P", "10086" without a region).
    std::string key;
};

// The caller of `number`: the box's number text without the date stamp (CallText::number).
// Uses the contacts, region and stored names the monitor loaded at start; safe on any thread.
CallerInfo LookUpCaller(const std::string& number);

// The info as JSON members to append to an object, each always present:
// ,"name":"…","formatted":"…","number_type":"…","area":"…"
std::string CallerInfoJsonMembers(const CallerInfo& info);
