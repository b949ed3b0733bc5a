// The live page's server over loopback: what it answers, who may dial, the events a listening
// page receives, and a stop while pages listen.
#include "tools/monitor/live_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        {"a search", "GET", "/calls?number=3912&date=", {}, "", 200, "\"date\":\"12240915\""},
        {"a search finding nothing", "GET", "/calls?number=777", {}, "", 200, "\"calls\":[]"},
        {"a search with a wildcard", "GET", "/calls?number=%25", {}, "", 400, "error"},
        {"a bad date", "GET", "/calls?date=2026-1-1", {}, "", 400, "error"},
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
         {{"Origin", origin_}},
         "10086",
         403,
         "no token"},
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
        httplib::Result result = std::string(c.method) == "GET"
                                     ? client.Get(c.path.c_str(), c.headers)
                                     : client.Post(c.path.c_str(), c.headers, c.body, "text/plain");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_NE(result->body.find(c.contains), std::string::npos) << result->body;
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_NE(result->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos);
    }
    std::lock_guard<std::mutex> hold(g_dialled_lock);
    EXPECT_EQ(g_dialled, std::vector<std::string>{"10086"});
}

TEST_F(LiveServerTest, AListeningPageGetsTheStateThenEachEventAndTheStopEndsIt) {
    SetPageState(server_, "{\"attached\":1}");
    std::atomic<bool> sawState{false};
    std::atomic<bool> sawEvent{false};
    std::mutex textLock;
    std::string text;
    std::thread page([&] {
        httplib::Client client(origin_);
        client.set_read_timeout(30, 0);
        client.Get("/events", [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> hold(textLock);
            text.append(data, length);
            sawState = text.find("event: state\ndata: {\"attached\":1}\n\n") != std::string::npos;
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
