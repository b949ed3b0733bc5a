// SPDX-License-Identifier: MIT
// The call log: one row per call with uploads of the same call merged, every raw event beside
// it, the schema version and its refusals, and failures that store nothing.
#include "tools/monitor/call_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/monitor/call_events.h"
#include "tools/monitor/call_log_query.h"

namespace {

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Count(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        n = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return n;
}

class CallLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linebox-calllog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/sub/calls.db";
    }
    void TearDown() override {
        if (log_.db != nullptr) {
            CloseCallLog(&log_);
        }
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void Open() {
        std::string message;
        ASSERT_EQ(OpenCallLog(path_, &log_, &message), 1) << message;
    }
    int Write(int64_t timeMs, int code, const std::string& text = "", int slot = 1) {
        LoggedEvent event{timeMs, slot, code, static_cast<int64_t>(text.size()), text};
        int64_t call = 0;
        std::string message;
        return WriteCallLogEvent(&log_, event, &call, &message);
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

    std::string folder_;
    std::string path_;
    CallLog log_;
};

// A row as the table below writes it: direction, number, box date, off-hook ms, sightings.
struct ExpectedCall {
    const char* direction;
    const char* number;
    const char* boxDate;
    int64_t offHookMs;
    int sightings;
};
struct TimedEvent {
    int64_t timeMs;
    int code;
    const char* text;
    int slot;
};
struct CallCase {
    const char* name;
    std::vector<TimedEvent> events;
    std::vector<ExpectedCall> calls;
};

TEST_F(CallLogTest, EventsBecomeOneRowPerCall) {
    const CallCase cases[] = {
        {"a live call answered, then the box's uploads of it merge into its row",
         {{1000, 11, "", 1},
          {1100, 14, "1224143013800555", 1},
          {3000, 5, "", 1},
          {63000, 6, "", 1},
          {70000, 25, "1224143013800555", 1},
          {71000, 25, "1224143013800555", 1}},
         {{"answered", "13800555", "12241430", 60000, 3}}},
        {"a caller ID repeated during one ring stays one incoming call",
         {{1000, 14, "1224143013800555", 1}, {5000, 14, "1224143013800555", 1}},
         {{"incoming", "13800555", "12241430", -1, 2}}},
        {"a missed call: rings, no off-hook; its upload says missed",
         {{1000, 14, "1224090013912345", 1}, {9000, 24, "1224090013912345", 1}},
         {{"missed", "13912345", "12240900", -1, 2}}},
        {"a dialled number is not the same call as an incoming one with its stamp and number",
         {{1000, 24, "1224113010086", 1}, {2000, 26, "1224113010086", 1}},
         {{"missed", "10086", "12241130", -1, 1}, {"dialled", "10086", "12241130", -1, 1}}},
        {"the same number at another stamp is another call",
         {{1000, 24, "1224113010086", 1}, {2000, 24, "1224113110086", 1}},
         {{"missed", "10086", "12241130", -1, 1}, {"missed", "10086", "12241131", -1, 1}}},
        {"boxes in other slots keep their calls apart",
         {{1000, 24, "1224113010086", 1}, {2000, 24, "1224113010086", 2}},
         {{"missed", "10086", "12241130", -1, 1}, {"missed", "10086", "12241130", -1, 1}}},
        {"calls without a number cannot be told apart and are never merged",
         {{1000, 14, "", 1}, {2000, 14, "", 1}},
         {{"incoming", "", "", -1, 1}, {"incoming", "", "", -1, 1}}},
        {"a stamp without a number is not merged either",
         {{1000, 24, "12241130", 1}, {2000, 24, "12241130", 1}},
         {{"missed", "", "12241130", -1, 1}, {"missed", "", "12241130", -1, 1}}},
        {"hands-free off-hook and on-hook time the call as the handset does",
         {{1000, 14, "1224143013800555", 1}, {2000, 7, "", 1}, {2500, 8, "", 1}},
         {{"incoming", "13800555", "12241430", 500, 1}}},
        {"the first off-hook counts; a second lift during the call does not restart it",
         {{1000, 14, "1224143013800555", 1}, {2000, 5, "", 1}, {3000, 7, "", 1}, {9000, 6, "", 1}},
         {{"incoming", "13800555", "12241430", 7000, 1}}},
        {"the box removed ends the call: a later on-hook times nothing",
         {{1000, 14, "1224143013800555", 1}, {2000, 5, "", 1}, {3000, 2, "", 1}, {4000, 6, "", 1}},
         {{"incoming", "13800555", "12241430", -1, 1}}},
        {"hook events without a call make no row", {{1000, 5, "", 1}, {2000, 6, "", 1}}, {}},
        {"a hook event of another slot leaves the call alone",
         {{1000, 14, "1224143013800555", 1}, {2000, 5, "", 2}, {3000, 6, "", 2}},
         {{"incoming", "13800555", "12241430", -1, 1}}},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Open();
        for (const TimedEvent& e : c.events) {
            ASSERT_EQ(Write(e.timeMs, e.code, e.text, e.slot), 1);
        }
        std::vector<CallRow> rows = Calls();
        ASSERT_EQ(rows.size(), c.calls.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].direction, c.calls[i].direction) << i;
            EXPECT_EQ(rows[i].number, c.calls[i].number) << i;
            EXPECT_EQ(rows[i].boxDate, c.calls[i].boxDate) << i;
            EXPECT_EQ(rows[i].offHookMs, c.calls[i].offHookMs) << i;
            EXPECT_EQ(rows[i].sightings, c.calls[i].sightings) << i;
        }
        EXPECT_EQ(Count(log_.db, "SELECT count(*) FROM events"), static_cast<int>(c.events.size()));
        CloseCallLog(&log_);
    }
}

TEST_F(CallLogTest, EveryRawEventIsKeptWithItsCall) {
    Open();
    ASSERT_EQ(Write(1000, 1, "", 1), 1);
    ASSERT_EQ(Write(2000, 14, "1224143013800555"), 1);
    ASSERT_EQ(Write(3000, 16, ""), 1);
    ASSERT_EQ(Write(4000, 5, ""), 1);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(log_.db,
                                 "SELECT time_ms, slot, code, value, text, call_id, time"
                                 " FROM events ORDER BY id",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    struct Row {
        int64_t timeMs;
        int code;
        int64_t value;
        const char* text;  // null: no text stored
        bool hasCall;
    } const expected[] = {
        {1000, 1, 0, nullptr, false},
        {2000, 14, 16, "1224143013800555", true},
        {3000, 16, 0, nullptr, false},
        {4000, 5, 0, nullptr, true},
    };
    for (const Row& row : expected) {
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(statement, 0), row.timeMs);
        EXPECT_EQ(sqlite3_column_int(statement, 1), 1);
        EXPECT_EQ(sqlite3_column_int(statement, 2), row.code);
        EXPECT_EQ(sqlite3_column_int64(statement, 3), row.value);
        if (row.text == nullptr) {
            EXPECT_EQ(sqlite3_column_type(statement, 4), SQLITE_NULL) << row.code;
        } else {
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 4)),
                         row.text);
        }
        EXPECT_EQ(sqlite3_column_type(statement, 5) != SQLITE_NULL, row.hasCall) << row.code;
        EXPECT_EQ(IsoLocalTime(row.timeMs),
                  reinterpret_cast<const char*>(sqlite3_column_text(statement, 6)));
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
}

TEST_F(CallLogTest, ReopenedLogKeepsItsRowsInWalModeAtItsSchemaVersion) {
    Open();
    ASSERT_EQ(Write(1000, 24, "1224113010086"), 1);
    CloseCallLog(&log_);
    Open();
    EXPECT_EQ(Count(log_.db, "PRAGMA user_version"), kCallLogSchemaVersion);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(log_.db, "PRAGMA journal_mode", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    // The upload sent again after the restart merges with the row of the earlier run.
    ASSERT_EQ(Write(2000, 24, "1224113010086"), 1);
    std::vector<CallRow> rows = Calls();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sightings, 2);
}

// Files that are not this monitor's log are refused with a message and left byte for byte.
TEST_F(CallLogTest, ForeignOrNewerDatabasesAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* name;
        const char* sql;  // run with sqlite3 to make the file; null: write `bytes`
        const char* bytes;
        const char* message;  // a part of the refusal
    } const cases[] = {
        {"a later schema", "PRAGMA user_version = 3; CREATE TABLE calls(x);", nullptr,
         "schema version 3, newer than this monitor's 2"},
        {"far later, without tables", "PRAGMA user_version = 99;", nullptr, "schema version 99"},
        {"another program's tables", "CREATE TABLE notes(text);", nullptr, "another program"},
        {"not a database", nullptr, "these are not the bytes of an SQLite database, not at all",
         "not an SQLite database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder_ + "/refused.db";
        std::remove(path.c_str());
        if (c.sql != nullptr) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else {
            std::ofstream(path, std::ios::binary) << c.bytes;
        }
        std::string before = ReadBytes(path);
        CallLog log;
        std::string message;
        EXPECT_EQ(OpenCallLog(path, &log, &message), 0);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "a journal was started";
        LoggedEvent event{1000, 1, 14, 0, ""};
        int64_t call = 0;
        EXPECT_EQ(WriteCallLogEvent(&log, event, &call, &message), 0);
    }
}

TEST_F(CallLogTest, ReadOnlyFileIsRefusedWithAMessage) {
    Open();
    CloseCallLog(&log_);
    // Opened read-only by the system, as a file the user may not write is; the same path as a
    // write-protected file (which the superuser running the tests could write).
    std::string uri = "file:" + path_ + "?mode=ro";
    CallLog log;
    std::string message;
    EXPECT_EQ(OpenCallLog(uri, &log, &message), 0);
    EXPECT_NE(message.find("read-only"), std::string::npos) << message;
}

TEST_F(CallLogTest, ANewLogIsReadableByItsUserAloneInAFolderOfItsUser) {
    mode_t before = umask(022);  // the usual umask, which leaves files readable by all
    Open();
    umask(before);
    ASSERT_EQ(Write(1798146835000, 14, "1224143013800555"), 1);  // the -wal and -shm exist now
    for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    struct stat folder {};
    ASSERT_EQ(stat((folder_ + "/sub").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(CallLogTest, AReadOnlyLogIsStillShown) {
    Open();
    ASSERT_EQ(Write(1798146835000, 14, "1224143013800555"), 1);
    CloseCallLog(&log_);
    ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
    CallLogReader reader;
    std::string message;
    ASSERT_EQ(OpenCallLogReader(path_, &reader, &message), 1) << message;
    std::vector<CallRow> rows;
    int64_t total = 0;
    EXPECT_EQ(SearchCalls(&reader, CallSearch{}, &rows, &total), 1);
    EXPECT_EQ(total, 1);
    CloseCallLogReader(&reader);
}

TEST(CallLogCsv, FieldsAreQuotedAndFormulasMadePlain) {
    CallRow row;
    row.started = "2026-12-24T14:30:13.000+01:00";
    row.direction = "incoming";
    row.number = "=1+2";
    row.boxDate = "12241430";
    row.offHookMs = 61500;
    row.slot = 1;
    row.sightings = 2;
    row.caller.name = "Berg, Anna";
    row.caller.formatted = "+1 2";
    EXPECT_EQ(CallCsvHeader(),
              "started,direction,number,box_date,offhook_s,slot,sightings,name,formatted,"
              "number_type,area\r\n");
    EXPECT_EQ(CallRowCsv(row),
              "2026-12-24T14:30:13.000+01:00,incoming,'=1+2,12241430,61,1,2,\"Berg, Anna\",'+1 2,,"
              "\r\n");
    row.caller = CallerInfo{};
    row.number = "a,\"b\"";
    row.offHookMs = -1;
    EXPECT_EQ(CallRowCsv(row),
              "2026-12-24T14:30:13.000+01:00,incoming,\"a,\"\"b\"\"\",12241430,,1,2,,,,\r\n");
}

TEST_F(CallLogTest, FullDiskStoresNothingOfTheEventAndWritesAgainWhenThereIsRoom) {
    Open();
    ASSERT_EQ(Write(1000, 14, "1224143013800555"), 1);
    int pages = Count(log_.db, "PRAGMA page_count");
    ASSERT_GT(pages, 0);
    // The database may not grow: as a disk with no room left.
    std::string limit = "PRAGMA max_page_count = " + std::to_string(pages);
    ASSERT_EQ(sqlite3_exec(log_.db, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string text(60, '7');
    int failures = 0;
    std::string message;
    for (int i = 0; i < 400 && failures == 0; ++i) {
        LoggedEvent event{2000 + i, 1, 24, 60, "12241430" + text + std::to_string(i)};
        int64_t call = 0;
        if (WriteCallLogEvent(&log_, event, &call, &message) == 0) {
            ++failures;
            EXPECT_EQ(call, 0);
        }
    }
    ASSERT_EQ(failures, 1) << "the limit was never reached";
    EXPECT_NE(message.find("the disk is full"), std::string::npos) << message;
    int events = Count(log_.db, "SELECT count(*) FROM events");
    int calls = Count(log_.db, "SELECT count(*) FROM calls");
    EXPECT_EQ(events, calls) << "an event was kept without its call, or the other way";
    // Room again: the next event is stored.
    ASSERT_EQ(sqlite3_exec(log_.db, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(Write(900000, 24, "1224143099999999"), 1);
    EXPECT_EQ(Count(log_.db, "SELECT count(*) FROM events"), events + 1);
}

TEST_F(CallLogTest, FullDiskKeepsTheLiveCallForItsHookEvents) {
    Open();
    ASSERT_EQ(Write(1000, 14, "1224143013800555"), 1);
    ASSERT_EQ(Write(2000, 5, ""), 1);
    ASSERT_EQ(sqlite3_exec(log_.db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Write(3000, 6, ""), 0);  // the on-hook is lost
    ASSERT_EQ(sqlite3_exec(log_.db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    // A failed write leaves the call live: the next on-hook still times it.
    ASSERT_EQ(Write(4000, 6, ""), 1);
    std::vector<CallRow> rows = Calls();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].offHookMs, 2000);
}

// Schema steps run in order from the database's version, each with its version number.
TEST(CallLogMigration, StepsRunFromTheDatabasesVersionOn) {
    const CallLogMigration steps[] = {
        {1, "CREATE TABLE calls(id INTEGER PRIMARY KEY, number TEXT);"},
        {2, "ALTER TABLE calls ADD COLUMN note TEXT DEFAULT '';"},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string message;
    ASSERT_EQ(MigrateCallLog(db, steps, 1, &message), 1) << message;
    EXPECT_EQ(Count(db, "PRAGMA user_version"), 1);
    ASSERT_EQ(
        sqlite3_exec(db, "INSERT INTO calls(number) VALUES('10086')", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // A later monitor brings the version-1 log up, keeping its rows.
    ASSERT_EQ(MigrateCallLog(db, steps, 2, &message), 1) << message;
    EXPECT_EQ(Count(db, "PRAGMA user_version"), 2);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM calls WHERE number = '10086' AND note = ''"), 1);
    // Run again, nothing is redone.
    ASSERT_EQ(MigrateCallLog(db, steps, 2, &message), 1) << message;
    // The older monitor refuses the newer log.
    EXPECT_EQ(MigrateCallLog(db, steps, 1, &message), 0);
    EXPECT_NE(message.find("newer"), std::string::npos) << message;
    sqlite3_close(db);
}

TEST(CallLogMigration, AFailingStepLeavesTheEarlierVersion) {
    const CallLogMigration steps[] = {
        {1, "CREATE TABLE calls(id INTEGER PRIMARY KEY);"},
        {2, "CREATE TABLE extra(x); ALTER TABLE nowhere ADD COLUMN y;"},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string message;
    EXPECT_EQ(MigrateCallLog(db, steps, 2, &message), 0);
    EXPECT_NE(message.find("version 2"), std::string::npos) << message;
    EXPECT_EQ(Count(db, "PRAGMA user_version"), 1);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), 0);
    sqlite3_close(db);
}

TEST_F(CallLogTest, SearchByNumberAndDayAndCountPerDay) {
    Open();
    // Local noon of two days, so that the day does not depend on the zone's offset.
    tm day1 = {};
    day1.tm_year = 126;
    day1.tm_mon = 11;
    day1.tm_mday = 23;
    day1.tm_hour = 12;
    day1.tm_isdst = -1;
    int64_t first = static_cast<int64_t>(mktime(&day1)) * 1000;
    int64_t second = first + 86400000;
    ASSERT_EQ(Write(first, 24, "1223120013800555"), 1);
    ASSERT_EQ(Write(first + 1000, 26, "1223120110086"), 1);
    ASSERT_EQ(Write(second, 25, "1224120002188877"), 1);
    ASSERT_EQ(Write(second + 1000, 14, "1224120113_00"), 1);  // an underscore, taken literally
    CallLogReader reader;
    std::string message;
    ASSERT_EQ(OpenCallLogReader(path_, &reader, &message), 1) << message;
    struct Search {
        const char* number;
        const char* day;
        std::vector<std::string> found;  // newest first
    } const searches[] = {
        {"", "", {"13_00", "02188877", "10086", "13800555"}},
        {"138", "", {"13800555"}},
        {"0086", "", {"10086"}},
        {"", "2026-12-23", {"10086", "13800555"}},
        {"8", "2026-12-24", {"02188877"}},
        {"_", "", {"13_00"}},
        {"%", "", {}},
        {"999", "", {}},
        {"", "2026-12-25", {}},
    };
    for (const Search& s : searches) {
        SCOPED_TRACE(std::string(s.number) + " / " + s.day);
        std::vector<CallRow> rows;
        int64_t total = 0;
        ASSERT_EQ(SearchCalls(&reader, CallSearch{s.number, s.day, 0, 100}, &rows, &total), 1);
        std::vector<std::string> numbers;
        for (const CallRow& row : rows) {
            numbers.push_back(row.number);
        }
        EXPECT_EQ(numbers, s.found);
        EXPECT_EQ(total, static_cast<int64_t>(s.found.size()));
    }
    // A page of the search: its rows, and the true total beside them.
    struct Page {
        int64_t offset;
        int64_t limit;
        std::vector<std::string> found;
    } const pages[] = {
        {0, 1, {"13_00"}},
        {1, 2, {"02188877", "10086"}},
        {3, 2, {"13800555"}},
        {4, 2, {}},
        {0, -1, {"13_00", "02188877", "10086", "13800555"}},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(std::to_string(p.offset) + "+" + std::to_string(p.limit));
        std::vector<CallRow> rows;
        int64_t total = 0;
        ASSERT_EQ(SearchCalls(&reader, CallSearch{"", "", p.offset, p.limit}, &rows, &total), 1);
        std::vector<std::string> numbers;
        for (const CallRow& row : rows) {
            numbers.push_back(row.number);
        }
        EXPECT_EQ(numbers, p.found);
        EXPECT_EQ(total, 4);
    }
    std::vector<DayCount> days;
    ASSERT_EQ(CountCallsPerDay(&reader, first - 1000, &days), 1);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].day, "2026-12-23");
    EXPECT_EQ(days[0].calls, 2);
    EXPECT_EQ(days[1].day, "2026-12-24");
    EXPECT_EQ(days[1].calls, 2);
    ASSERT_EQ(CountCallsPerDay(&reader, second - 1000, &days), 1);
    ASSERT_EQ(days.size(), 1u);
    CloseCallLogReader(&reader);
}

TEST(CallLogText, StampAndNumberAreKeptApart) {
    struct Case {
        const char* text;
        const char* boxDate;
        const char* number;
    } const cases[] = {
        {"1224143013800555", "12241430", "13800555"},
        {"12241430P", "12241430", "P"},
        {"12241430", "12241430", ""},
        {"1224143", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CallText split = SplitCallText(c.text);
        EXPECT_EQ(split.boxDate, c.boxDate) << c.text;
        EXPECT_EQ(split.number, c.number) << c.text;
    }
}

int64_t LocalMs(int year, int month, int day, int hour, int minute) {
    tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local)) * 1000;
}

TEST(CallLogText, BoxDateNamesItsMomentInTheLatestYearNotAhead) {
    const int64_t now = LocalMs(2026, 12, 24, 12, 0);
    const int64_t january = LocalMs(2027, 1, 3, 12, 0);
    const int64_t leapYear = LocalMs(2029, 1, 3, 12, 0);
    struct Case {
        const char* boxDate;
        int64_t now;
        int64_t expected;  // -1: no moment
    } const cases[] = {
        {"12241130", now, LocalMs(2026, 12, 24, 11, 30)},
        {"12250830", now, LocalMs(2026, 12, 25, 8, 30)},  // a box clock a little ahead
        {"12270830", now, LocalMs(2025, 12, 27, 8, 30)},
        {"12310959", january, LocalMs(2026, 12, 31, 9, 59)},
        {"02290800", leapYear, LocalMs(2028, 2, 29, 8, 0)},
        {"00000000", now, -1},
        {"13011200", now, -1},
        {"12322359", now, -1},
        {"12242400", now, -1},
        {"12241260", now, -1},
        {"04310800", now, -1},
        {"1224113", now, -1},
        {"12 41130", now, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoxDateToMs(c.boxDate, c.now), c.expected) << c.boxDate;
    }
}

TEST_F(CallLogTest, AnUploadedCallStartsAtItsBoxDateALiveCallWhenSeen) {
    Open();
    const int64_t now = LocalMs(2026, 12, 24, 12, 0);
    ASSERT_EQ(Write(now, 24, "1224091513912345"), 1);
    ASSERT_EQ(Write(now + 1000, 14, "1224120013800555"), 1);
    ASSERT_EQ(Write(now + 2000, 25, "0000000002188877"), 1);  // the box's clock never set
    std::vector<CallRow> rows = Calls();
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::pair<std::string, int64_t>> started;
    for (const CallRow& row : rows) {
        started.emplace_back(row.number, row.startedMs);
        EXPECT_EQ(row.started, IsoLocalTime(row.startedMs));
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::pair<std::string, int64_t>>{
                           {"02188877", now + 2000},
                           {"13800555", now + 1000},
                           {"13912345", LocalMs(2026, 12, 24, 9, 15)},
                       }));
}

TEST(CallLogText, IsoTimeCarriesItsZone) {
    std::string text = IsoLocalTime(1798146835364);
    ASSERT_EQ(text.size(), 29u) << text;
    EXPECT_EQ(text.substr(19, 4), ".364");
    EXPECT_TRUE(text[23] == '+' || text[23] == '-') << text;
    EXPECT_EQ(text[26], ':') << text;
}

TEST(BoxStateTest, FollowsAttachRingHookAndRemoval) {
    BoxState state;
    // Each step comes `after` ms after the one before; the outcome is read at that moment.
    struct Step {
        int code;
        int64_t after;
        const char* text;
        bool changed;
        int attached;
        bool offHook;
        const char* number;
        const char* outcome;
    } const steps[] = {
        {1, 100, "", true, 1, false, "", ""},
        {11, 100, "", true, 1, false, "", "ringing"},
        {11, 4000, "", false, 1, false, "", "ringing"},
        {14, 100, "1224143013800555", true, 1, false, "13800555", "ringing"},
        {16, 100, "", false, 1, false, "13800555", "ringing"},
        // Lifted while it rings: answered, and so it stays after the handset is put down.
        {5, 100, "", true, 1, true, "13800555", "answered"},
        {6, 100, "", true, 1, false, "13800555", "answered"},
        // A call nobody takes: ringing until the last ring lapses, then missed, for good.
        {11, 60000, "", true, 1, false, "", "ringing"},
        {14, 100, "1224143502188877", true, 1, false, "02188877", "ringing"},
        {16, kRingingLapseMs + 1, "", false, 1, false, "02188877", "missed"},
        // Lifted long after the last ring: not an answer to that call.
        {5, 1260000, "", true, 1, true, "02188877", "missed"},
        {6, 100, "", true, 1, false, "02188877", "missed"},
        {1, 100, "", true, 2, false, "02188877", "missed"},
        {7, 100, "", true, 2, true, "02188877", "missed"},
        {2, 100, "", true, 1, true, "02188877", "missed"},
        // The last box goes: no call is shown any more.
        {2, 100, "", true, 0, false, "", ""},
        {2, 100, "", false, 0, false, "", ""},
    };
    int64_t time = 1000;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.code) + " at " + std::to_string(time + s.after));
        time += s.after;
        EXPECT_EQ(ApplyToBoxState(&state, s.code, time, s.text), s.changed);
        EXPECT_EQ(state.attached, s.attached);
        EXPECT_EQ(state.offHook, s.offHook);
        EXPECT_EQ(state.number, s.number);
        EXPECT_STREQ(CallOutcomeAt(state, time), s.outcome);
    }
}

TEST(BoxStateTest, ARingLapsesByItself) {
    BoxState state;
    ApplyToBoxState(&state, 1, 1000, "");
    ApplyToBoxState(&state, 14, 2000, "1224143013800555");
    EXPECT_TRUE(RingingAt(state, 2000 + kRingingLapseMs - 1));
    EXPECT_FALSE(RingingAt(state, 2000 + kRingingLapseMs));
    EXPECT_FALSE(RingingAt(state, 2000 + 21 * 60000));
    EXPECT_STREQ(CallOutcomeAt(state, 2000 + 21 * 60000), "missed");
}

}  // namespace
