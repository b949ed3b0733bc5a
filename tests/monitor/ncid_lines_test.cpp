// SPDX-License-Identifier: MIT
// The NCID lines the monitor sends, read back with the field pairs a client takes apart.
#include "tools/monitor/ncid_lines.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/monitor/ncid_test_client.h"

namespace {

// 24 December 2026, 21:07 local time.
int64_t ChristmasEve() {
    // Zero-initialised, so the seconds are 0. Years count from 1900 and months from 0, which makes
    // 11 December.
    tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 24;
    local.tm_hour = 21;
    local.tm_min = 7;
    // Lets mktime work out whether daylight saving time applies, so the result is 21:07 local time
    // in whichever zone the test runs.
    local.tm_isdst = -1;
    // Seconds become milliseconds; the extra 250 ms must not show in the line's date or time.
    return static_cast<int64_t>(mktime(&local)) * 1000 + 250;
}

NcidCall Call(const std::string& number, const std::string& name = "") {
    NcidCall call;
    call.timeMs = ChristmasEve();
    call.slot = 2;
    call.number = number;
    call.caller.name = name;
    call.caller.formatted = number;
    return call;
}

TEST(NcidLines, ACallLineCarriesEveryFieldPairWithTheCallersName) {
    NcidCall call = Call("0712345678", "Anna Berg");
    call.caller.formatted = "071-234 56 78";
    call.caller.type = "mobile";
    call.caller.area = "Sweden";
    std::string line = NcidCallLine(kNcidIncoming, call);
    // A search from the end limited to position 0 is a test for how the line starts.
    ASSERT_EQ(line.rfind("CID: *DATE*", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    auto fields = NcidTestClient::Fields(line.substr(0, line.size() - 1));
    // Month, day, year: 24 December 2026 becomes 12242026.
    EXPECT_EQ(fields["DATE"], "12242026");
    EXPECT_EQ(fields["TIME"], "2107");
    EXPECT_EQ(fields["LINE"], "2");
    EXPECT_EQ(fields["NMBR"], "0712345678");
    EXPECT_EQ(fields["MESG"], "NONE");
    EXPECT_EQ(fields["FNMBR"], "071-234 56 78");
    // The caller's type is translated to the protocol's word, here "mobile" to CELL.
    EXPECT_EQ(fields["NTYPE"], "CELL");
    EXPECT_EQ(fields["LOCA"], "Sweden");
    EXPECT_EQ(fields["NAME"], "Anna Berg");
}

// The numbers "P" and "O" stand for callers without a shown number and become words in both
// fields. A known name still wins: "P" with "Reception" gives the number PRIVATE and the name
// Reception.
TEST(NcidLines, MissingAndWithheldCallersUseTheProtocolsWords) {
    struct Case {
        const char* number;
        const char* name;
        const char* nmbr;
        const char* shownName;
    } const cases[] = {
        {"0712345678", "", "0712345678", "NO NAME"},
        {"", "", "NO-NUMBER", "NO NAME"},
        {"P", "", "PRIVATE", "PRIVATE"},
        {"O", "", "OUT-OF-AREA", "OUT-OF-AREA"},
        {"P", "Reception", "PRIVATE", "Reception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        auto fields = NcidTestClient::Fields(NcidCallLine(kNcidIncoming, Call(c.number, c.name)));
        EXPECT_EQ(fields["NMBR"], c.nmbr);
        EXPECT_EQ(fields["NAME"], c.shownName);
    }
}

// A name from someone's contacts may hold anything; a '*' or a line break would end the field
// or the line early and give the client another caller than the real one.
TEST(NcidLines, ANameCannotBreakTheLineOrItsFields) {
    std::string line = NcidCallLine(kNcidIncoming, Call("0712345678", "Evil*NMBR*112\nCID: x"));
    // The first line break found must be the last character, so the one inside the name is gone.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    auto fields = NcidTestClient::Fields(line.substr(0, line.size() - 1));
    // Had the name's '*' survived, its text would have formed a second NMBR field with 112.
    EXPECT_EQ(fields["NMBR"], "0712345678");
    // The two '*' and the line break each turn into one space; the rest of the name is kept.
    EXPECT_EQ(fields["NAME"], "Evil NMBR 112 CID: x");
}

TEST(NcidLines, ALongNameIsCutAtFiftyBytesOnACharacterBoundary) {
    std::string name(49, 'a');
    // The literal is split because a hex escape takes in all hex digits that follow, and 'b' and
    // 'c' are hex digits.
    name +=
        "\xC3\xA5"
        "bc";  // å straddles byte 50
    auto fields = NcidTestClient::Fields(NcidCallLine(kNcidIncoming, Call("1", name)));
    // The two-byte character occupies bytes 50 and 51. A cut at exactly 50 would leave half of it,
    // so it is dropped whole and 49 bytes remain.
    EXPECT_EQ(fields["NAME"], std::string(49, 'a'));
    // A text of nothing but spaces counts as empty and gives the fallback.
    EXPECT_EQ(NcidField("  ", 10, "-"), "-");
}

// Code 14 gives a CID line, 24 a MSG line for a missed call and 26 an OUT line; the other codes
// listed give an empty string, which means nothing is to be sent.
TEST(NcidLines, EachEventGivesItsLineOrNone) {
    NcidCall call = Call("13912345", "Bo");
    struct Case {
        int code;
        const char* starts;  // "" for no line
    } const cases[] = {
        {14, "CID: *DATE*12242026*TIME*2107*LINE*2*NMBR*13912345*"},
        {24, "MSG: Missed call ***DATE*12242026*TIME*2107*LINE*2*NMBR*13912345*MTYPE*IN*"},
        {25, ""},
        {26, "OUT: *DATE*12242026*TIME*2107*LINE*2*NMBR*13912345*"},
        {1, ""},
        {16, ""},
        {35, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::string line = NcidLineForEvent(c.code, call);
        if (c.starts[0] == '\0') {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
            // The table holds only the start of each line; this checks that the name and its
            // closing '*' come right before the line break.
            EXPECT_NE(line.find("*NAME*Bo*\n"), std::string::npos) << line;
        }
    }
}

// The three cases differ in their codes: 253 without a log, 252 for an empty one, and 254 and 250
// around the entries of a filled one. Each ends with 300, also when there is nothing to list.
TEST(NcidLines, TheLogAtConnectEndsAsTheDescriptionSays) {
    std::vector<std::string> none = NcidLogLines(false, {});
    EXPECT_EQ(none,
              (std::vector<std::string>{"253 No Call log\n", "300 End of connection startup\n"}));
    std::vector<std::string> empty = NcidLogLines(true, {});
    EXPECT_EQ(empty, (std::vector<std::string>{"252 Call log empty\n",
                                               "300 End of connection startup\n"}));
    std::vector<std::string> some = NcidLogLines(true, {"CIDLOG: a\n", "OUTLOG: b\n"});
    EXPECT_EQ(some, (std::vector<std::string>{"254 Start of call log\n", "CIDLOG: a\n",
                                              "OUTLOG: b\n", "250 End of call log\n",
                                              "300 End of connection startup\n"}));
    std::vector<std::string> greeting = NcidGreeting();
    ASSERT_EQ(greeting.size(), 2u);
    // Only the code of the first greeting line is fixed here, while the second line must match in
    // full.
    EXPECT_EQ(greeting[0].rfind("200 ", 0), 0u);
    EXPECT_EQ(greeting[1], "210 API: 1.11 Feature Set 1\n");
}

}  // namespace
