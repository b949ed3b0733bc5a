// SPDX-License-Identifier: MIT
// A process writing the call log is killed (SIGKILL) in the middle of an upload burst, many
// times over on one database: each time the database opens, passes its integrity check and
// holds every event committed before the kill, and at most the one being written beyond them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "tools/monitor/call_log.h"

namespace {

constexpr int kKills = 40;

// The writer: opens the log (recovering what the last kill left) and stores upload events
// numbered from `first`, telling the parent each number once it is committed.
[[noreturn]] void WriteUntilKilled(const std::string& path, int first, int toParent) {
    CallLog log;
    std::string message;
    if (OpenCallLog(path, &log, &message) != 1) {
        _exit(3);
    }
    for (int seq = first;; ++seq) {
        // A burst of uploads from the box's memory: the same few records again and again,
        // merged into their rows, each event stored raw with its number.
        int record = seq % 7;
        LoggedEvent event{
            1000 + seq, 1, 24 + record % 3, seq,
            "122409" + std::to_string(10 + record) + "1391234" + std::to_string(record)};
        int64_t call = 0;
        if (WriteCallLogEvent(&log, event, &call, &message) != 1) {
            _exit(4);
        }
        if (write(toParent, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) {
            _exit(5);
        }
    }
}

int QueryInt(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    int value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

TEST(CallLogKill, EveryCommittedEventSurvivesSigkillDuringAnUploadBurst) {
    char pattern[] = "/tmp/linebox-calllog-kill-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string path = folder + "/calls.db";
    std::mt19937 random(20261224);
    int next = 0;  // the first number the next writer uses
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            WriteUntilKilled(path, next, pipeEnds[1]);
        }
        close(pipeEnds[1]);
        // Let it commit some events (a different number each round), then kill it at once.
        int wanted = 1 + static_cast<int>(random() % 60);
        int committed = next - 1;
        int seq = 0;
        for (int seen = 0; seen < wanted && read(pipeEnds[0], &seq, sizeof seq) == sizeof seq;
             ++seen) {
            committed = seq;
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        // Commits told before the kill landed still count.
        while (read(pipeEnds[0], &seq, sizeof seq) == sizeof seq) {
            committed = seq;
        }
        close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        ASSERT_GE(committed, next) << "the writer committed nothing";

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        // Every number up to the last committed one is there, once; beyond it at most the one
        // being written when the kill came.
        int stored = QueryInt(db, "SELECT count(*) FROM events");
        int distinct = QueryInt(db, "SELECT count(DISTINCT value) FROM events");
        int upTo =
            QueryInt(db, "SELECT count(*) FROM events WHERE value <= " + std::to_string(committed));
        EXPECT_EQ(stored, distinct);
        EXPECT_EQ(upTo, committed + 1);
        EXPECT_LE(stored, committed + 2);
        // Merged, never doubled: seven records of the box, one row each.
        EXPECT_LE(QueryInt(db, "SELECT count(*) FROM calls"), 7);
        EXPECT_EQ(QueryInt(db, "SELECT sum(sightings) FROM calls"), stored);
        int highest = QueryInt(db, "SELECT max(value) FROM events");
        sqlite3_close(db);
        next = highest + 1;
    }
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
