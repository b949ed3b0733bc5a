// SPDX-License-Identifier: MIT
// The call log's speed and size: 10,000 events of ordinary calls through the same write the
// monitor makes (one transaction per event, WAL), then the database's size per call.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/monitor/call_log.h"

namespace {

constexpr int kEvents = 10000;
// A box sends a few events a second at most; the log must keep far ahead of that.
constexpr double kGoalEventsPerSecond = 500;

struct Step {
    int code;
    bool withNumber;
};
// An answered call with its upload, a missed call with its upload, a dialled call.
const Step kCycle[] = {
    {11, false}, {14, true}, {11, false}, {5, false},  {16, false},
    {16, false}, {6, false}, {25, true},  {11, false}, {14, true},
    {11, false}, {24, true}, {5, false},  {6, false},  {26, true},
};

long long FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/linebox-calllog-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string folder = pattern;
    std::string path = folder + "/calls.db";
    CallLog log;
    std::string message;
    if (OpenCallLog(path, &log, &message) != 1) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    int64_t timeMs = 1798146835000;
    int call = 0;
    for (int i = 0; i < kEvents; ++i) {
        const Step& step = kCycle[i % std::size(kCycle)];
        if (step.code == 14 || step.code == 26) {
            ++call;
        }
        std::string text;
        if (step.withNumber) {
            // Each call its own minute and number; its upload repeats the caller ID's text.
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%02d%02d%02d%02d139%08d", 1 + call / 40000 % 12,
                          1 + call / 1440 % 28, call / 60 % 24, call % 60, call);
            text = buffer;
        }
        LoggedEvent event{timeMs += 700, 1, step.code, static_cast<int64_t>(text.size()), text};
        int64_t callId = 0;
        if (WriteCallLogEvent(&log, event, &callId, &message) != 1) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return 1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int calls = 0;
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(log.db, "SELECT count(*) FROM calls", -1, &count, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
        calls = sqlite3_column_int(count, 0);
    }
    sqlite3_finalize(count);
    long long withWal = FileSize(path) + FileSize(path + "-wal");
    sqlite3_exec(log.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    CloseCallLog(&log);
    long long size = FileSize(path);
    double rate = kEvents / seconds;
    std::printf(
        "call log: %d events in %.2f s: %.0f events/s, %.0f us per event (goal %.0f "
        "events/s: %s)\n",
        kEvents, seconds, rate, seconds * 1e6 / kEvents, kGoalEventsPerSecond,
        rate >= kGoalEventsPerSecond ? "met" : "NOT met");
    std::printf(
        "call log: %d calls, database %lld bytes: %.0f bytes per call with its events "
        "(%lld bytes with the write-ahead log before its checkpoint)\n",
        calls, size, calls ? static_cast<double>(size) / calls : 0.0, withWal);
    std::string command = "rm -rf '" + folder + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
