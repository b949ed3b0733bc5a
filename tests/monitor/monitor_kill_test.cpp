// SPDX-License-Identifier: MIT
// The monitor itself, logging its simulated session, is killed with SIGKILL: in the middle of
// the box's upload burst, or at any moment of the session. The log it leaves opens, passes its
// integrity check and holds every event the monitor showed before the one it was on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kKills = 12;

// The event code of a line the monitor prints for an event ("12:00:00.000  slot 1  event 14 …").
int EventCodeOf(const std::string& line) {
    int code = -1;
    if (line.size() > 12 && line[2] == ':' && line.find("  slot ") != std::string::npos) {
        size_t at = line.find("event ");
        if (at != std::string::npos) {
            code = std::atoi(line.c_str() + at + 6);
        }
    }
    return code;
}

std::vector<int> StoredCodes(const std::string& path, std::string* integrity) {
    std::vector<int> codes;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *integrity = sqlite3_errmsg(db);
        sqlite3_close(db);
        return codes;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        *integrity = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT code FROM events ORDER BY id", -1, &statement, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            codes.push_back(sqlite3_column_int(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return codes;
}

TEST(MonitorKill, TheLogKeepsEveryEventShownBeforeTheKill) {
    const char* monitor = std::getenv("LINEBOX_MONITOR");
    if (monitor == nullptr || access(monitor, X_OK) != 0) {
        GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
    }
    char pattern[] = "/tmp/linebox-monitor-kill-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::mt19937 random(1224);
    int killedInBurst = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        std::string db = folder + "/calls-" + std::to_string(round) + ".db";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(out[1], 1);
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 0);
            dup2(devNull, 2);
            close(out[0]);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("LINEBOX_TRACE", "", 1);
            execl(monitor, monitor, "--sim", "--log", db.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // Even rounds: a moment within the upload burst; odd rounds: any moment of the session.
        bool inBurst = round % 2 == 0;
        auto start = std::chrono::steady_clock::now();
        auto killAt = start + std::chrono::milliseconds(random() % 2600);
        std::string text;
        std::vector<int> shown;
        bool killed = false;
        char buffer[4096];
        for (;;) {
            if (!killed && !inBurst && std::chrono::steady_clock::now() >= killAt) {
                kill(child, SIGKILL);
                killed = true;
            }
            // Short reads keep the kill close to its moment.
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(out[0], &ready);
            timeval wait = {0, 2000};
            if (select(out[0] + 1, &ready, nullptr, nullptr, &wait) <= 0) {
                continue;
            }
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
            if (!killed && inBurst &&
                text.find("the box uploads its call records") != std::string::npos) {
                usleep(static_cast<useconds_t>(random() % 1500));
                kill(child, SIGKILL);
                killed = true;
                ++killedInBurst;
            }
        }
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            int code = EventCodeOf(line);
            if (code >= 0) {
                shown.push_back(code);
            }
        }
        if (!WIFSIGNALED(status)) {
            // The session ended before the moment came: all its events must be there.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::string integrity;
        std::vector<int> stored = StoredCodes(db, &integrity);
        EXPECT_EQ(integrity, "ok");
        // The monitor shows an event, then logs it: the event shown last may be the one that
        // was being written.
        size_t least = shown.empty() ? 0 : shown.size() - 1;
        if (!WIFSIGNALED(status)) {
            least = shown.size();
        }
        EXPECT_GE(stored.size(), least) << text;
        EXPECT_LE(stored.size(), shown.size()) << text;
        for (size_t i = 0; i < stored.size() && i < shown.size(); ++i) {
            EXPECT_EQ(stored[i], shown[i]) << "event " << i;
        }
    }
    EXPECT_EQ(killedInBurst, kKills / 2) << "some upload bursts never came";
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
