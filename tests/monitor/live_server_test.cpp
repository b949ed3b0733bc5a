// SPDX-License-Identifier: MIT
// The live page's server over loopback: what it answers, who may read and dial, the events a
// listening page receives, a stop while pages listen, and the abuse it must stand: idle and
// slow connections, streams from other origins, reloads and closed pages.
#include "tools/monitor/live_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tools/monitor/call_log.h"

namespace {

std::mutex g_dialled_lock;
std::vector<std::string> g_dialled;

int RecordDial(const std::string& digits) {
    std::lock_guard<std::mutex> hold(g_dialled_lock);
    g_dialled.push_back(digits);
    return 1;
}

const char kToken[] = "00112233445566778899aabbccddeeff";

void SendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads from `fd` until `wanted` appears, the peer closes, or `ms` pass; what was read.
std::string ReadUntil(int fd, const std::string& wanted, int ms) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A live stream's request as a browser sends it, with `extra` header lines.
std::string StreamRequest(int port, const std::string& extra) {
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: text/event-stream\r\n" + extra + "\r\n";
}

std::string TokenCookie(int port) {
    return "Cookie: linebox_" + std::to_string(port) + "=" + kToken + "\r\n";
}

class LiveServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linebox-live-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::string path = folder_ + "/calls.db";
        std::string message;
        ASSERT_EQ(OpenCallLog(path, &log_, &message), 1) << message;
        int64_t call = 0;
        LoggedEvent event{1798146835000, 1, 24, 16, "1224091513912345"};
        ASSERT_EQ(WriteCallLogEvent(&log_, event, &call, &message), 1) << message;
        LiveServerSettings settings;
        settings.token = kToken;
        settings.logPath = path;
        settings.dial = RecordDial;
        server_ = StartLiveServer(settings, &message);
        ASSERT_NE(server_, nullptr) << message;
        origin_ = "http://127.0.0.1:" + std::to_string(LiveServerPort(server_));
        std::lock_guard<std::mutex> hold(g_dialled_lock);
        g_dialled.clear();
    }
    void TearDown() override {
        StopLiveServer(server_);
        CloseCallLog(&log_);
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string folder_;
    CallLog log_;
    LiveServer* server_ = nullptr;
    std::string origin_;
};

TEST_F(LiveServerTest, AnswersAndRefusals) {
    std::string host = origin_.substr(7);
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
        const char* contains;
    } const cases[] = {
        {"the page", "GET", "/", {}, "", 200, "<title>linebox calls</title>"},
        {"its script", "GET", "/page.js", {}, "", 200, "EventSource"},
        {"its style", "GET", "/page.css", {}, "", 200, "#caller-number"},
        {"the log", "GET", "/calls", {}, "", 200, "\"number\":\"13912345\""},
        {"the log's true total", "GET", "/calls?limit=1", {}, "", 200, "\"total\":1,"},
        {"a search", "GET", "/calls?q=3912&date=", {}, "", 200, "\"date\":\"12240915\""},
        {"a search finding nothing", "GET", "/calls?q=777", {}, "", 200, "\"calls\":[]"},
        {"a search for a wildcard", "GET", "/calls?q=%25", {}, "", 200, "\"total\":0,"},
        {"a search with a control character", "GET", "/calls?q=%01", {}, "", 400, "error"},
        {"a page too large", "GET", "/calls?limit=100000", {}, "", 400, "error"},
        {"a bad offset", "GET", "/calls?offset=-1", {}, "", 400, "error"},
        {"a bad date", "GET", "/calls?date=2026-1-1", {}, "", 400, "error"},
        {"the log as CSV", "GET", "/calls.csv", {}, "", 200, "missed,13912345,12240915"},
        {"the log as CSV has its header", "GET", "/calls.csv", {}, "", 200, "started,direction"},
        {"calls per day", "GET", "/calls/per-day", {}, "", 200, "\"days\":["},
        {"the state", "GET", "/state", {}, "", 200, "{"},
        {"another host name", "GET", "/calls", {{"Host", "evil.example"}}, "", 403, "wrong host"},
        {"a dial",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         "10086",
         200,
         "\"result\":1"},
        {"a dial without the token",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"Cookie", "other=1"}},
         "10086",
         403,
         "no token"},
        {"a dial with the page's cookie",
         "POST",
         "/dial",
         {{"Origin", origin_}},
         "10087",
         200,
         "\"result\":1"},
        {"a dial with another token",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"X-Linebox-Token", "00112233445566778899aabbccddeefe"}},
         "1",
         403,
         "wrong token"},
        {"a dial from another origin",
         "POST",
         "/dial",
         {{"Origin", "http://evil.example"}, {"X-Linebox-Token", kToken}},
         "1",
         403,
         "origin"},
        {"a dial without an origin",
         "POST",
         "/dial",
         {{"X-Linebox-Token", kToken}},
         "1",
         403,
         "origin"},
        {"a dial of letters",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         "call mom",
         400,
         "error"},
        {"a dial too long",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         std::string(49, '1'),
         400,
         "error"},
        {"a dial of a body too large",
         "POST",
         "/dial",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         std::string(8000, '1'),
         413,
         ""},
    };
    httplib::Client client(origin_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request carries the page's cookie unless the case names its own token.
        httplib::Headers headers = c.headers;
        if (headers.count("X-Linebox-Token") == 0 && headers.count("Cookie") == 0) {
            headers.emplace("Cookie", "linebox_" + host.substr(host.rfind(':') + 1) + "=" + kToken);
        }
        httplib::Result result = std::string(c.method) == "GET"
                                     ? client.Get(c.path.c_str(), headers)
                                     : client.Post(c.path.c_str(), headers, c.body, "text/plain");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_NE(result->body.find(c.contains), std::string::npos) << result->body;
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_NE(result->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos);
    }
    std::lock_guard<std::mutex> hold(g_dialled_lock);
    EXPECT_EQ(g_dialled, (std::vector<std::string>{"10086", "10087"}));
}

TEST_F(LiveServerTest, NothingWithoutTheTokenWhichTheAddressGivesOnce) {
    httplib::Client client(origin_);
    for (const char* path : {"/", "/page.js", "/page.css", "/state", "/calls", "/calls.csv",
                             "/calls/per-day", "/events"}) {
        SCOPED_TRACE(path);
        httplib::Result result = client.Get(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 403);
        EXPECT_EQ(result->body.find("13912345"), std::string::npos);
    }
    // The page without the token says how to get in.
    httplib::Result refused = client.Get("/");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("?token="), std::string::npos) << refused->body;
    httplib::Result wrong = client.Get("/?token=00112233445566778899aabbccddeefe");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_EQ(wrong->get_header_value("Set-Cookie"), "");
    // The address with the token: a cookie the page's script cannot read, kept to this site,
    // and the address again without the token.
    httplib::Result entered = client.Get(std::string("/?token=") + kToken);
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->status, 303);
    EXPECT_EQ(entered->get_header_value("Location"), "/");
    std::string port = std::to_string(LiveServerPort(server_));
    EXPECT_EQ(entered->get_header_value("Set-Cookie"),
              "linebox_" + port + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    httplib::Result page = client.Get("/", {{"Cookie", "linebox_" + port + "=" + kToken}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>linebox calls</title>"), std::string::npos);
}

TEST_F(LiveServerTest, IdleAndSlowConnectionsDoNotHoldUpThePage) {
    int port = LiveServerPort(server_);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = ConnectToLoopback(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Slow ones: a request begun and fed a byte a second, never finished.
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectToLoopback(port);
        ASSERT_GE(fd, 0);
        SendText(fd, "GET /calls HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
        slow.push_back(fd);
    }
    std::atomic<bool> answered{false};
    std::thread feeder([&] {
        for (int second = 0; second < 60 && !answered; ++second) {
            for (int fd : slow) {
                send(fd, "X", 1, MSG_NOSIGNAL);
            }
            for (int i = 0; i < 10 && !answered; ++i) {
                usleep(100000);
            }
        }
    });
    // The page's own request is answered while they all hang on.
    httplib::Client client(origin_);
    client.set_read_timeout(60, 0);
    httplib::Result result = client.Get("/calls", {{"X-Linebox-Token", kToken}});
    answered = true;
    feeder.join();
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->body.find("13912345"), std::string::npos);
    for (int fd : idle) {
        close(fd);
    }
    for (int fd : slow) {
        close(fd);
    }
}

TEST_F(LiveServerTest, StreamsFromOtherOriginsAreRefusedAndCannotCrowdOutThePage) {
    int port = LiveServerPort(server_);
    std::vector<int> foreign;
    for (int i = 0; i < 20; ++i) {
        int fd = ConnectToLoopback(port);
        ASSERT_GE(fd, 0);
        // Another site's page: its Origin and Fetch metadata, even with the cookie.
        SendText(fd, StreamRequest(port,
                                   "Origin: http://evil.example\r\nSec-Fetch-Site: "
                                   "cross-site\r\n" +
                                       TokenCookie(port)));
        EXPECT_NE(ReadUntil(fd, "\r\n\r\n", 20000).find(" 403 "), std::string::npos);
        foreign.push_back(fd);
    }
    EXPECT_EQ(OpenPageStreams(server_), 0);
    int page = ConnectToLoopback(port);
    SendText(page,
             StreamRequest(port, "Origin: " + origin_ + "\r\nSec-Fetch-Site: same-origin\r\n" +
                                     TokenCookie(port)));
    EXPECT_NE(ReadUntil(page, "event: state", 20000).find(" 200 "), std::string::npos);
    for (int fd : foreign) {
        close(fd);
    }
    close(page);
}

TEST_F(LiveServerTest, ReloadedAndClosedPagesGiveUpTheirSlots) {
    int port = LiveServerPort(server_);
    // Reloaded again and again without closing: each new page is let in, the oldest let go.
    std::vector<int> pages;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectToLoopback(port);
        ASSERT_GE(fd, 0);
        SendText(fd, StreamRequest(port, TokenCookie(port)));
        std::string head = ReadUntil(fd, "event: state", 20000);
        EXPECT_NE(head.find(" 200 "), std::string::npos) << i << ": " << head;
        pages.push_back(fd);
    }
    EXPECT_LE(OpenPageStreams(server_), 16);
    EXPECT_GE(OpenPageStreams(server_), 1);
    // The newest page still gets what happens.
    PublishToPages(server_, "event", "{\"code\":11}");
    EXPECT_NE(ReadUntil(pages.back(), "{\"code\":11}", 20000).find("{\"code\":11}"),
              std::string::npos);
    // Closed pages: their streams end when the server next writes to them.
    for (int fd : pages) {
        close(fd);
    }
    for (int i = 0; i < 300 && OpenPageStreams(server_) > 0; ++i) {
        usleep(100000);
    }
    EXPECT_EQ(OpenPageStreams(server_), 0);
}

TEST_F(LiveServerTest, ARingLapsesOnThePageAndANewPageSeesNoStaleRinging) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // A call that rang 21 minutes ago and was never taken.
    BoxState old;
    ApplyToBoxState(&old, 1, now - 21 * 60000 - 10, "");
    ApplyToBoxState(&old, 14, now - 21 * 60000, "1224143013800555");
    SetPageState(server_, old);
    httplib::Client client(origin_);
    httplib::Result state = client.Get("/state", {{"X-Linebox-Token", kToken}});
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("\"ringing\":false"), std::string::npos) << state->body;
    EXPECT_NE(state->body.find("\"outcome\":\"missed\""), std::string::npos) << state->body;
    // A ring now: the page hears "ringing", then, with no event at all, that it ended.
    int port = LiveServerPort(server_);
    int page = ConnectToLoopback(port);
    SendText(page, StreamRequest(port, TokenCookie(port)));
    ASSERT_NE(ReadUntil(page, "event: state", 20000).find("event: state"), std::string::npos);
    BoxState ringing = old;
    ApplyToBoxState(&ringing, 14, now, "1224143502188877");
    SetPageState(server_, ringing);
    std::string seen = ReadUntil(page, "\"outcome\":\"ringing\"", 20000);
    EXPECT_NE(seen.find("\"ringing\":true"), std::string::npos) << seen;
    seen = ReadUntil(page, "\"ringing\":false", kRingingLapseMs + 20000);
    EXPECT_NE(seen.find("\"outcome\":\"missed\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("02188877"), std::string::npos) << seen;
    close(page);
}

TEST_F(LiveServerTest, AListeningPageGetsTheStateThenEachEventAndTheStopEndsIt) {
    BoxState attached;
    ApplyToBoxState(&attached, 1, 1000, "");
    SetPageState(server_, attached);
    std::atomic<bool> sawState{false};
    std::atomic<bool> sawEvent{false};
    std::mutex textLock;
    std::string text;
    std::thread page([&] {
        httplib::Client client(origin_);
        client.set_read_timeout(30, 0);
        client.Get("/events", {{"X-Linebox-Token", kToken}}, [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> hold(textLock);
            text.append(data, length);
            sawState = text.find("event: state\ndata: {\"attached\":1,") != std::string::npos;
            sawEvent = text.find("event: event\ndata: {\"code\":14}\n\n") != std::string::npos;
            return true;
        });
    });
    WaitForPage(server_, 10000);
    for (int i = 0; i < 1000 && !sawState; ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(sawState);
    PublishToPages(server_, "event", "{\"code\":14}");
    for (int i = 0; i < 1000 && !sawEvent; ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(sawEvent);
    // The stop ends the page's stream; the page's reader returns.
    StopLiveServer(server_);
    server_ = nullptr;
    page.join();
    std::lock_guard<std::mutex> hold(textLock);
    EXPECT_EQ(text.find("event: state"), text.find("event: "));  // the state came first
}

TEST(LiveServerStart, AStopRightAfterTheStartEndsTheServer) {
    for (int i = 0; i < 20; ++i) {
        LiveServerSettings settings;
        std::string message;
        LiveServer* server = StartLiveServer(settings, &message);
        ASSERT_NE(server, nullptr) << message;
        StopLiveServer(server);  // returns: the listener saw the stop
    }
}

TEST(LiveServerStart, AnAddressInUseIsReported) {
    LiveServerSettings settings;
    std::string message;
    LiveServer* first = StartLiveServer(settings, &message);
    ASSERT_NE(first, nullptr) << message;
    settings.port = LiveServerPort(first);
    EXPECT_EQ(StartLiveServer(settings, &message), nullptr);
    EXPECT_NE(message.find("cannot listen on 127.0.0.1:" + std::to_string(settings.port)),
              std::string::npos)
        << message;
    EXPECT_TRUE(WaitForPage(first, 1));  // no page: the time ran out
    ReleasePages(first);
    EXPECT_FALSE(WaitForPage(first, 60000));  // released: at once
    StopLiveServer(first);
}

}  // namespace
