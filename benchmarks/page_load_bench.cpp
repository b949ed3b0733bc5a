// SPDX-License-Identifier: MIT
// The live page under load from other processes: 1,000 idle connections, 100 that send a byte
// every 10 s, and 50 live streams from another origin (asked again as soon as they are refused),
// all held open (reopened when the server closes them) while the page is loaded and a call
// arrives. The page's load: its six requests (page, script, style, state, a page of the log,
// calls per day) on a fresh connection; a new call: from the event the monitor receives to the
// page's stream telling it, the page's wait to gather a burst, and its log request returning
// the call. The log holds 100,000 calls. Goal for both: under 1 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tools/monitor/call_log.h"
#include "tools/monitor/monitor_log.h"

namespace {

constexpr int kIdle = 1000;
constexpr int kSlow = 100;
constexpr int kForeignStreams = 50;
constexpr int kRounds = 20;
constexpr int kLoggedCalls = 100000;
constexpr double kGoalMs = 1000;
constexpr int kPageRefreshDelayMs = 300;  // refreshDelayMs in the page's script

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool SendAll(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `wanted` has appeared `times` times; false on close or after 30 s.
bool ReadUntil(int fd, const std::string& wanted, int times, std::string* text) {
    auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        int seen = 0;
        for (size_t at = text->find(wanted); at != std::string::npos;
             at = text->find(wanted, at + 1)) {
            ++seen;
        }
        if (seen >= times) {
            return true;
        }
        if (Clock::now() > end) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

// The load: every connection of it kept open, reopened when the server lets it go.
struct Load {
    int port = 0;
    std::string host;
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::thread thread;
};

enum class Kind { kIdle, kSlow, kForeign };

int Open(Load* load, Kind kind) {
    int fd = ConnectToLoopback(load->port);
    if (fd < 0) {
        return -1;
    }
    if (kind == Kind::kSlow) {
        SendAll(fd, "GET /calls HTTP/1.1\r\nHost: " + load->host + "\r\n");
    } else if (kind == Kind::kForeign) {
        SendAll(fd, "GET /events HTTP/1.1\r\nHost: " + load->host +
                        "\r\nAccept: text/event-stream\r\nOrigin: http://evil.example\r\n"
                        "Sec-Fetch-Site: cross-site\r\n\r\n");
    }
    return fd;
}

void HoldLoad(Load* load) {
    std::vector<pollfd> fds;
    std::vector<Kind> kinds;
    auto add = [&](Kind kind, int count) {
        for (int i = 0; i < count; ++i) {
            fds.push_back({Open(load, kind), POLLIN, 0});
            kinds.push_back(kind);
        }
    };
    add(Kind::kIdle, kIdle);
    add(Kind::kSlow, kSlow);
    add(Kind::kForeign, kForeignStreams);
    // A refused stream is asked for again 100 ms later, as a page's script would.
    std::vector<Clock::time_point> reopenAt(fds.size(), Clock::now());
    auto lastByte = Clock::now();
    while (!load->stop) {
        poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                if (fds[i].fd >= 0 && recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 &&
                    kinds[i] != Kind::kForeign) {
                    continue;
                }
                if (fds[i].fd >= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    reopenAt[i] = Clock::now() + std::chrono::milliseconds(100);
                }
                if (Clock::now() >= reopenAt[i]) {
                    fds[i].fd = Open(load, kinds[i]);
                    ++load->reopened;
                }
            }
        }
        if (MsSince(lastByte) >= 10000) {
            lastByte = Clock::now();
            for (size_t i = 0; i < fds.size(); ++i) {
                if (kinds[i] == Kind::kSlow && fds[i].fd >= 0) {
                    send(fds[i].fd, "X", 1, MSG_NOSIGNAL);
                }
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
}

std::string Get(const std::string& host, const std::string& cookie, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n";
}

// Reads until the server closes the connection; false after 30 s.
bool ReadToClose(int fd, std::string* text) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return n == 0;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// The page's six requests one after the other, each on a fresh connection (a browser's first
// visit, without its parallel connections); -1 when one is not answered with 200.
double LoadPage(int port, const std::string& host, const std::string& cookie) {
    auto start = Clock::now();
    for (const char* path :
         {"/", "/page.js", "/page.css", "/state", "/calls?q=&date=&limit=50", "/calls/per-day"}) {
        int fd = ConnectToLoopback(port);
        std::string text;
        bool ok = fd >= 0 &&
                  SendAll(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n") &&
                  ReadToClose(fd, &text) && text.compare(0, 13, "HTTP/1.1 200 ") == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            return -1;
        }
    }
    return MsSince(start);
}

void Report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    bool failed = ms.empty() || ms.front() < 0;
    double worst = failed ? -1 : ms.back();
    std::printf("%s: median %.1f ms, worst %.1f ms over %zu tries (goal under %.0f ms: %s)\n", what,
                failed ? -1 : ms[ms.size() / 2], worst, ms.size(), kGoalMs,
                !failed && worst < kGoalMs ? "met" : "NOT met");
}

// 100,000 calls in the log, as a long-used one holds.
bool FillLog(const std::string& path) {
    CallLog log;
    std::string message;
    if (OpenCallLog(path, &log, &message) != 1) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return false;
    }
    char sql[512];
    std::snprintf(sql, sizeof sql,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
                  " INSERT INTO calls(started_ms, started, slot, direction, number, box_date)"
                  " SELECT 1790000000000 + i * 60000, '2026-09-21T12:00:00.000+00:00', 1,"
                  " 'missed', '139' || printf('%%08d', i), '09211200' FROM n",
                  kLoggedCalls);
    bool ok = sqlite3_exec(log.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    CloseCallLog(&log);
    return ok;
}

}  // namespace

int main() {
    char folder[] = "/tmp/linebox-page-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    std::string db = std::string(folder) + "/calls.db";
    if (!FillLog(db)) {
        return 1;
    }
    MonitorLogOptions options;
    options.log = true;
    options.logPath = db;
    options.serve = true;
    options.port = 0;
    if (StartMonitorLog(options, nullptr) != 1) {
        return 1;
    }
    std::string url = MonitorPageUrl();  // http://127.0.0.1:PORT/?token=T
    std::string host = url.substr(7, url.find('/', 7) - 7);
    int port = std::atoi(host.c_str() + host.find(':') + 1);
    std::string cookie = "linebox_" + std::to_string(port) + "=" + url.substr(url.find('=') + 1);

    Load load;
    load.port = port;
    load.host = host;
    load.thread = std::thread(HoldLoad, &load);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // all of it connected

    // The page's own stream, as the page holds it.
    int stream = ConnectToLoopback(port);
    std::string streamText;
    SendAll(stream, "GET /events HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                        "\r\nOrigin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n\r\n");
    ReadUntil(stream, "event: state", 1, &streamText);

    std::vector<double> loads;
    std::vector<double> calls;
    int64_t timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int round = 0; round < kRounds; ++round) {
        loads.push_back(LoadPage(port, host, cookie));
        // A call: the monitor's own path from the event to the page, then the page's request.
        char number[16];
        std::snprintf(number, sizeof number, "177%05d", round);
        auto start = Clock::now();
        MonitorLogEvent(timeMs + round * 1000, 1, 14, 16, std::string("01011200") + number,
                        "incoming call");
        bool told = ReadUntil(stream, "event: call", round + 1, &streamText);
        // The page waits this long after a call event before it asks, to gather bursts.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPageRefreshDelayMs));
        int fd = ConnectToLoopback(port);
        std::string answer;
        bool shown = told && fd >= 0 && SendAll(fd, Get(host, cookie, "/calls?limit=50")) &&
                     ReadUntil(fd, number, 1, &answer);
        if (fd >= 0) {
            close(fd);
        }
        calls.push_back(shown ? MsSince(start) : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    load.stop = true;
    load.thread.join();
    close(stream);
    std::printf(
        "load held: %d idle, %d slow (a byte every 10 s), %d live streams from another "
        "origin; %ld reopened after the server closed or refused them; %d calls in the log\n",
        kIdle, kSlow, kForeignStreams, load.reopened.load(), kLoggedCalls);
    Report("page load (6 requests)", loads);
    Report("new call to the page (event, stream, log request)", calls);
    std::printf("(the new call's figure includes the page's %d ms wait before it asks)\n",
                kPageRefreshDelayMs);
    StopMonitorLog();
    std::string command = std::string("rm -rf '") + folder + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
