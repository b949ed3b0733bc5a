// The monitor program with a call log it may not write: it says why on standard error, leaves
// the file as it was, and goes on showing the session's events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/monitor/monitor_program.h"

namespace {

// Runs the monitor's simulated session with `--log logArg`; returns its exit status.
int RunMonitor(const char* monitor, const std::string& folder, const std::string& logArg,
               std::string* out, std::string* err) {
    int devNull = open("/dev/null", O_RDONLY);
    pid_t child = StartMonitor(monitor, folder, devNull, {"--log", logArg});
    close(devNull);
    int status = -1;
    waitpid(child, &status, 0);
    *out = ReadAll(folder + "/out.txt");
    *err = ReadAll(folder + "/err.txt");
    return status;
}

TEST(MonitorLogProgram, ALogItMayNotWriteIsToldAndTheEventsGoOn) {
    const char* monitor = std::getenv("LINEBOX_MONITOR");
    if (monitor == nullptr || access(monitor, X_OK) != 0) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    char pattern[] = "/tmp/linebox-monitor-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string db = folder + "/calls.db";
    struct Case {
        const char* name;
        const char* sql;  // makes the file; null: `bytes` are its content
        const char* bytes;
        std::string logArg;  // what --log gets
        const char* told;    // in the message on standard error
    } const cases[] = {
        {"a later schema", "PRAGMA user_version = 7; CREATE TABLE calls(x);", nullptr, db,
         "schema version 7, newer than this monitor's"},
        {"not a database", nullptr, "plain text, not a database\n", db, "not an SQLite database"},
        {"a read-only file", "", nullptr, "file:" + db + "?mode=ro", "read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(db.c_str());
        if (c.sql != nullptr) {
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(handle, c.sql[0] ? c.sql : "CREATE TABLE t(x); DROP TABLE t;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(handle);
        } else {
            std::ofstream(db, std::ios::binary) << c.bytes;
        }
        std::string before = ReadAll(db);
        std::string out;
        std::string err;
        int status = RunMonitor(monitor, folder, c.logArg, &out, &err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        EXPECT_NE(err.find(c.told), std::string::npos) << err;
        EXPECT_NE(err.find("events are shown but not logged"), std::string::npos) << err;
        EXPECT_EQ(ReadAll(db), before);
        EXPECT_NE(out.find("event  14  incoming call"), std::string::npos) << out;
        EXPECT_NE(out.find("event  27  record upload complete"), std::string::npos) << out;
    }
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

namespace {

// Quit while the session waits for the page: the monitor ends without playing it.
TEST(MonitorLogProgram, AQuitWhileWaitingForThePageEndsTheMonitorWithoutTheSession) {
    const char* monitor = std::getenv("LINEBOX_MONITOR");
    if (monitor == nullptr || access(monitor, X_OK) != 0) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    char pattern[] = "/tmp/linebox-monitor-serve-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string outPath = folder + "/out.txt";
    std::string errPath = folder + "/err.txt";
    std::string db = folder + "/calls.db";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // The writing end must not stay open in the child, or the monitor never sees the end.
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    pid_t child = StartMonitor(monitor, folder, input[0], {"--log", db, "--serve", "127.0.0.1:0"});
    ASSERT_GE(child, 0);
    close(input[0]);
    for (int i = 0;
         i < 3000 && ReadAll(outPath).find("starts when the live page opens") == std::string::npos;
         ++i) {
        usleep(10000);
    }
    ASSERT_NE(ReadAll(outPath).find("starts when the live page opens"), std::string::npos)
        << ReadAll(errPath);
    ASSERT_EQ(write(input[1], "quit\n", 5), 5);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(input[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out = ReadAll(outPath);
    EXPECT_EQ(out.find("plugging a simulated box"), std::string::npos) << out;
    EXPECT_NE(ReadAll(errPath).find("live page http://127.0.0.1:"), std::string::npos);
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
