// SPDX-License-Identifier: MIT
// Callers in the call log: a log of the first schema brought up with its calls' callers filled
// in, and names stored on the page winning over the contacts' for every call of the number.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/monitor/call_log.h"
#include "tools/monitor/call_log_query.h"
#include "tools/monitor/caller_book.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/caller_names.h"

namespace {

// A log as the monitor of schema version 1 wrote it: two calls of one number written in two
// ways, and a withheld caller.
constexpr const char* kVersion1Log =
    "CREATE TABLE calls(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL,"
    " started TEXT NOT NULL, slot INTEGER NOT NULL, direction TEXT NOT NULL"
    "  CHECK(direction IN ('incoming','missed','answered','dialled')),"
    " number TEXT NOT NULL, box_date TEXT NOT NULL, offhook_ms INTEGER,"
    " sightings INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX calls_by_record ON calls(slot, box_date, number);"
    "CREATE INDEX calls_by_start ON calls(started_ms);"
    "CREATE TABLE events(id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, time TEXT NOT NULL,"
    " slot INTEGER NOT NULL, code INTEGER NOT NULL, value INTEGER NOT NULL, text TEXT,"
    " call_id INTEGER REFERENCES calls(id));"
    "INSERT INTO calls VALUES(1, 1000, '1970-01-01T00:00:01.000+00:00', 1, 'missed',"
    " '0812345678', '01010000', NULL, 1);"
    "INSERT INTO calls VALUES(2, 2000, '1970-01-01T00:00:02.000+00:00', 1, 'incoming',"
    " '0046812345678', '01010001', 5000, 2);"
    "INSERT INTO calls VALUES(3, 3000, '1970-01-01T00:00:03.000+00:00', 1, 'incoming', 'P',"
    " '01010002', NULL, 1);"
    "PRAGMA user_version = 1;";

// Besides a folder and a log, each test sets up the caller book, which the functions here reach
// without a handle: SetUpCallerBook replaces it, LookUpCaller reads it, and opening a log or
// storing a name affects it. It therefore has to be set before Open and emptied after the test.
class CallerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linebox-callers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/calls.db";
        CallerBookSettings settings;
        // The region gives numbers without a country code their meaning: with SE, 0812345678 is
        // read as +46812345678, which is how it meets the contact below.
        settings.region = "SE";
        settings.contacts = {{"Bertil", "+46 8 123 456 78"}};
        SetUpCallerBook(settings);
    }
    void TearDown() override {
        // Runs for tests that have closed log_ themselves too, so CloseCallLog has to accept a log
        // that is already closed.
        CloseCallLog(&log_);
        // The book outlives the fixture, so Bertil would otherwise still be known to whichever
        // test runs next in this process.
        SetUpCallerBook(CallerBookSettings{});
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Writes the old tables with plain SQLite, as OpenCallLog would create the current schema.
    // Call it before Open, while path_ does not exist yet.
    void MakeVersion1Log() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kVersion1Log, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    void Open() {
        std::string message;
        ASSERT_EQ(OpenCallLog(path_, &log_, &message), 1) << message;
    }
    std::vector<CallRow> Calls() {
        CallLogReader reader;
        std::string message;
        std::vector<CallRow> rows;
        EXPECT_EQ(OpenCallLogReader(path_, &reader, &message), 1) << message;
        int64_t total = 0;
        EXPECT_EQ(SearchCalls(&reader, CallSearch{"", "", 0, 100}, &rows, &total), 1);
        CloseCallLogReader(&reader);
        return std::vector<CallRow>(rows.rbegin(), rows.rend());  // oldest first
    }
    // Puts a fixed stamp before the number and logs it as a live incoming call. Since the stamp
    // does not vary, two calls in one test need different numbers to stay separate rows.
    void WriteIncoming(int64_t timeMs, const std::string& number) {
        LoggedEvent event{timeMs, 1, 14, 0, "01010003" + number};
        int64_t call = 0;
        std::string message;
        ASSERT_EQ(WriteCallLogEvent(&log_, event, &call, &message), 1) << message;
    }

    std::string folder_;
    std::string path_;
    CallLog log_;
};

}  // namespace

TEST_F(CallerLogTest, AVersion1LogIsMigratedWithItsCallersFilledIn) {
    MakeVersion1Log();
    Open();
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(log_.db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), kCallLogSchemaVersion);
    sqlite3_finalize(version);
    std::vector<CallRow> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    // The first two calls were stored as 0812345678 and 0046812345678. Both come down to the key
    // +46812345678, so they get the same contact, format, type and area.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(calls[i].number);
        EXPECT_EQ(calls[i].caller.key, "+46812345678");
        EXPECT_EQ(calls[i].caller.name, "Bertil");
        EXPECT_EQ(calls[i].caller.formatted, "08-123 456 78");
        EXPECT_EQ(calls[i].caller.type, "fixed");
        EXPECT_EQ(calls[i].caller.area, "Stockholm");
    }
    // What version 1 held is kept.
    EXPECT_EQ(calls[1].offHookMs, 5000);
    EXPECT_EQ(calls[1].sightings, 2);
    EXPECT_EQ(calls[1].direction, "incoming");
    // The number "P" stands for a caller who withheld it: there is a text to show but no name.
    EXPECT_EQ(calls[2].caller.formatted, "withheld");
    EXPECT_EQ(calls[2].caller.name, "");
    EXPECT_NE(CallRowJson(calls[0]).find(",\"name\":\"Bertil\",\"formatted\":\"08-123 456 78\","
                                         "\"number_type\":\"fixed\",\"area\":\"Stockholm\""),
              std::string::npos)
        << CallRowJson(calls[0]);
}

TEST_F(CallerLogTest, ANewCallGetsItsCallerAndAReopenFollowsChangedContacts) {
    Open();
    WriteIncoming(1000, "0712345678");
    // No contact has this number yet, but the key is stored all the same. That is what lets the
    // call be matched to a contact added later.
    EXPECT_EQ(Calls()[0].caller.name, "");
    EXPECT_EQ(Calls()[0].caller.key, "+46712345678");
    CloseCallLog(&log_);
    CallerBookSettings settings;
    settings.region = "SE";
    settings.contacts = {{"Anna", "+46 71 234 56 78"}};
    // The book changes while the log is closed. The call was stored without a name, so finding
    // Anna after Open shows that opening brings the callers of existing rows up to date.
    SetUpCallerBook(settings);
    Open();
    EXPECT_EQ(Calls()[0].caller.name, "Anna");
}

TEST_F(CallerLogTest, AStoredNameWinsForEveryCallOfTheNumberAndSurvivesAReopen) {
    MakeVersion1Log();
    Open();
    CallerInfo caller;
    std::string message;
    // Named under one way of writing the number, it holds for the other.
    ASSERT_EQ(StoreCallerName(path_, "0812345678", "Bertil's plumber", &caller, &message), 1)
        << message;
    EXPECT_EQ(caller.name, "Bertil's plumber");
    EXPECT_EQ(LookUpCaller("+46 8 123 456 78").name, "Bertil's plumber");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Calls()[i].caller.name, "Bertil's plumber") << i;
    }
    // A third way of writing the number, logged after the name was stored. At 4000 it is the
    // newest call, so it is at index 3.
    WriteIncoming(4000, "08-123 456 78");
    EXPECT_EQ(Calls()[3].caller.name, "Bertil's plumber");

    // A new run, with the same contacts: the stored name still wins.
    CloseCallLog(&log_);
    CallerBookSettings settings;
    settings.region = "SE";
    settings.contacts = {{"Bertil", "+46 8 123 456 78"}};
    SetUpCallerBook(settings);
    // Setting up the book has dropped the stored name from memory, so the contact shows again.
    // Only opening the log, which keeps the name, brings it back to the book.
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil");
    Open();
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil's plumber");
    EXPECT_EQ(Calls()[0].caller.name, "Bertil's plumber");

    // Removed, the contacts' name comes back.
    ASSERT_EQ(StoreCallerName(path_, "+46812345678", "", &caller, &message), 1) << message;
    EXPECT_EQ(caller.name, "Bertil");
    EXPECT_EQ(Calls()[0].caller.name, "Bertil");
    EXPECT_EQ(Calls()[3].caller.name, "Bertil");
}

// The names fail for being one over the limit of 100, for a control character, and for a lone byte
// F6, which is not valid UTF-8. The last two cases have good names but a number that identifies
// nobody.
TEST_F(CallerLogTest, NamesThatCannotBeStoredAreRefusedAndChangeNothing) {
    Open();
    struct Case {
        const char* number;
        std::string name;
    } const cases[] = {
        {"0812345678", std::string(101, 'a')},
        {"0812345678", "tab\tin it"},
        {"0812345678", "Latin-1 \xF6"},
        {"P", "Withheld"},
        {"", "Nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerInfo caller;
        std::string message;
        EXPECT_EQ(StoreCallerName(path_, c.number, c.name, &caller, &message), 0);
        EXPECT_FALSE(message.empty());
        // The number asked for is the one the first three cases tried to rename, so a name that
        // reached the book before being refused would show here.
        EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil");
    }
    EXPECT_TRUE(CallerNameValid(std::string(100, 'a')));
    EXPECT_TRUE(CallerNameValid("Åsa Öberg-Lindqvist 李"));
    // A log the name cannot be written to leaves the book as the log has it.
    CloseCallLog(&log_);
    CallerInfo caller;
    std::string message;
    // The name is valid and only the log is missing, so the book may change only once the log has
    // taken the name. Otherwise "X" would show until the next start and then vanish.
    EXPECT_EQ(StoreCallerName(folder_ + "/missing.db", "0812345678", "X", &caller, &message), 0);
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil");
}
