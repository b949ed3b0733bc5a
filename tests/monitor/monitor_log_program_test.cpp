// SPDX-License-Identifier: MIT
// The monitor program as a user runs it: with a call log it may not write (it says why, leaves
// the file as it was and goes on), stopped by Ctrl-C or SIGTERM in every mode, without a box
// (the user's log gets no simulated calls), and with --stay, --real, --json and the page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/monitor/monitor_program.h"

namespace {

// Waits until FOLDER/NAME holds `text`, at most 30 s; true when it does.
bool WaitForText(const std::string& folder, const char* name, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (ReadAll(folder + "/" + name).find(text) != std::string::npos) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Waits for the child at most 60 s, then kills it; its wait status (-1 when it had to be
// killed).
int WaitOrKill(pid_t child) {
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

std::string MakeFolder(const char* name) {
    std::string pattern = std::string("/tmp/linebox-monitor-") + name + "-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

void RemoveFolder(const std::string& folder) {
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

int CountCalls(const std::string& path) {
    sqlite3* db = nullptr;
    int calls = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM calls", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            calls = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return calls;
}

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

namespace {

const char* MonitorOrSkip() {
    const char* monitor = std::getenv("LINEBOX_MONITOR");
    return monitor != nullptr && access(monitor, X_OK) == 0 ? monitor : nullptr;
}

// Ctrl-C and SIGTERM stop the monitor cleanly in every mode, the page served or not: the
// library's stop and the closing lines, status 0.
TEST(MonitorLogProgram, CtrlCAndSigtermStopCleanlyInEveryMode) {
    const char* monitor = MonitorOrSkip();
    if (monitor == nullptr) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* ready;  // on standard output once the monitor runs
    } const cases[] = {
        {"simulated, waiting for the page",
         {"--sim", "--serve", "127.0.0.1:0"},
         "starts when the live page opens"},
        {"no box, the page served", {"--serve", "127.0.0.1:0"}, "no box"},
        {"real boxes only, the page served", {"--real", "--serve", "127.0.0.1:0"}, "no box"},
        {"simulated, staying", {"--sim", "--stay"}, "the session is over"},
        {"simulated, staying, the page served",
         {"--sim", "--stay", "--serve", "127.0.0.1:0"},
         "starts when the live page opens"},
    };
    for (const Case& c : cases) {
        for (int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.name) + (signal == SIGINT ? ", Ctrl-C" : ", SIGTERM"));
            std::string folder = MakeFolder("signal");
            int input[2];
            ASSERT_EQ(pipe(input), 0);
            fcntl(input[1], F_SETFD, FD_CLOEXEC);
            pid_t child = StartMonitorWith(monitor, folder, input[0], c.arguments);
            close(input[0]);
            EXPECT_TRUE(WaitForText(folder, "out.txt", c.ready)) << ReadAll(folder + "/out.txt");
            kill(child, signal);
            int status = WaitOrKill(child);
            close(input[1]);
            std::string out = ReadAll(folder + "/out.txt");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << out << ReadAll(folder + "/err.txt");
            EXPECT_NE(out.find("-- stopping the library"), std::string::npos) << out;
            EXPECT_NE(out.find(" events\n"), std::string::npos) << out;
            RemoveFolder(folder);
        }
    }
}

// Without a box and without --sim the page serves the user's log as it is: no simulated call
// goes into it. The simulated session has a log of its own.
TEST(MonitorLogProgram, TheUsersLogGetsNoSimulatedCalls) {
    const char* monitor = MonitorOrSkip();
    if (monitor == nullptr) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    std::string folder = MakeFolder("own-log");
    std::string userLog = folder + "/data/linebox/calls.db";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    pid_t child = StartMonitorWith(monitor, folder, input[0], {"--serve", "127.0.0.1:0"});
    close(input[0]);
    EXPECT_TRUE(WaitForText(folder, "out.txt", "no box"));
    usleep(3000000);  // time enough for a session to have begun, were one played
    ASSERT_EQ(write(input[1], "quit\n", 5), 5);
    EXPECT_NE(WaitOrKill(child), -1);
    close(input[1]);
    std::string out = ReadAll(folder + "/out.txt");
    EXPECT_EQ(out.find("simulated box"), std::string::npos) << out;
    EXPECT_EQ(CountCalls(userLog), 0) << out;

    // The simulated session with the default log: its calls go to the demo's log.
    int devNull = open("/dev/null", O_RDONLY);
    child = StartMonitor(monitor, folder, devNull, {"--log"});
    close(devNull);
    EXPECT_NE(WaitOrKill(child), -1);
    EXPECT_EQ(CountCalls(userLog), 0);
    EXPECT_GE(CountCalls(folder + "/data/linebox/demo-calls.db"), 4)
        << ReadAll(folder + "/err.txt");
    RemoveFolder(folder);
}

// --stay ends at the end of the input (once the session is over); --real without a box says
// so; --json keeps the page's address and token inside JSON.
TEST(MonitorLogProgram, StayRealAndJsonDoWhatTheySay) {
    const char* monitor = MonitorOrSkip();
    if (monitor == nullptr) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* told;  // on standard output
    } const cases[] = {
        {"--stay", {"--sim", "--stay"}, "the session is over"},
        {"--real", {"--real"}, "no box on this machine; waiting for one"},
        {"--json with the page",
         {"--json", "--real", "--serve", "127.0.0.1:0"},
         "\"url\":\"http://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = MakeFolder("options");
        int devNull = open("/dev/null", O_RDONLY);
        pid_t child = StartMonitorWith(monitor, folder, devNull, c.arguments);
        close(devNull);
        int status = WaitOrKill(child);
        std::string out = ReadAll(folder + "/out.txt");
        std::string err = ReadAll(folder + "/err.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_NE(out.find(c.told), std::string::npos) << out;
        EXPECT_EQ(err.find("token"), std::string::npos) << err;
        RemoveFolder(folder);
    }
}

}  // namespace

namespace {

// The page's stream opened on the monitor's port with the token its address names, as the page
// opens it; the socket, -1 on failure. `port` and `token` are read from FOLDER/err.txt.
int OpenPage(const std::string& folder, int* port, std::string* token) {
    std::string err = ReadAll(folder + "/err.txt");
    size_t at = err.find("http://127.0.0.1:");
    if (at == std::string::npos || err.find("?token=") == std::string::npos) {
        return -1;
    }
    *port = std::atoi(err.c_str() + at + 17);
    *token = err.substr(err.find("?token=") + 7, 32);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the peer closes, at most 30 s.
std::string Exchange(int fd, const std::string& request) {
    std::string text;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return text;
    }
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A log the monitor may not write is still shown on the page, with its calls.
TEST(MonitorLogProgram, AReadOnlyLogIsShownOnThePage) {
    const char* monitor = MonitorOrSkip();
    if (monitor == nullptr) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    std::string folder = MakeFolder("read-only");
    std::string db = folder + "/calls.db";
    // A log with one call, made by a monitor that could write it.
    int devNull = open("/dev/null", O_RDONLY);
    ASSERT_NE(WaitOrKill(StartMonitor(monitor, folder, devNull, {"--log", db})), -1);
    close(devNull);
    int calls = CountCalls(db);
    ASSERT_GE(calls, 1);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    pid_t child =
        StartMonitorWith(monitor, folder, input[0],
                         {"--real", "--log", "file:" + db + "?mode=ro", "--serve", "127.0.0.1:0"});
    close(input[0]);
    EXPECT_TRUE(WaitForText(folder, "out.txt", "no box"));
    int port = 0;
    std::string token;
    int fd = OpenPage(folder, &port, &token);
    ASSERT_GE(fd, 0) << ReadAll(folder + "/err.txt");
    std::string answer =
        Exchange(fd, "GET /calls HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nX-Linebox-Token: " + token + "\r\nConnection: close\r\n\r\n");
    close(fd);
    EXPECT_NE(answer.find("\"log\":true,\"total\":" + std::to_string(calls) + ","),
              std::string::npos)
        << answer << ReadAll(folder + "/err.txt");
    ASSERT_EQ(write(input[1], "quit\n", 5), 5);
    EXPECT_NE(WaitOrKill(child), -1);
    close(input[1]);
    RemoveFolder(folder);
}

// The demo's way (--sim --stay --serve): the session plays when a page opens, and the monitor
// stays afterwards, the page still open, until it is told to quit.
TEST(MonitorLogProgram, TheServedDemoStaysAfterItsSession) {
    const char* monitor = MonitorOrSkip();
    if (monitor == nullptr) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    std::string folder = MakeFolder("demo");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    pid_t child = StartMonitor(monitor, folder, input[0], {"--stay", "--serve", "127.0.0.1:0"});
    close(input[0]);
    ASSERT_TRUE(WaitForText(folder, "err.txt", "/?token=")) << ReadAll(folder + "/err.txt");
    std::string err = ReadAll(folder + "/err.txt");
    size_t at = err.find("http://127.0.0.1:") + 17;
    int port = std::atoi(err.c_str() + at);
    std::string token = err.substr(err.find("?token=") + 7, 32);
    int page = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(page, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: linebox_" + std::to_string(port) + "=" + token + "\r\n\r\n";
    ASSERT_EQ(send(page, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(WaitForText(folder, "out.txt", "the session is over"));
    usleep(3000000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the monitor ended after its session\n"
                                                   << ReadAll(folder + "/out.txt");
    ASSERT_EQ(write(input[1], "quit\n", 5), 5);
    status = WaitOrKill(child);
    close(input[1]);
    close(page);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RemoveFolder(folder);
}

}  // namespace
