// SPDX-License-Identifier: MIT
// A caller's name stored from the page: the same checks as a dial, then the name in the log,
// in the calls the page reads and on its live stream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tools/monitor/call_log.h"
#include "tools/monitor/caller_book.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/live_server.h"

namespace {

// Posts names to the live server over loopback and follows an accepted one into the caller book
// and the call list. The fixture fills the book with one contact, logs one call from the same
// number and starts a server on that log. The test then sends refused and accepted requests in
// turn, and at the end removes the log's files to see what a failed write leaves behind. The book
// belongs to the whole process, so the test reads it directly with LookUpCaller, without asking
// the server.
const char kToken[] = "00112233445566778899aabbccddeeff";

class CallerNamePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linebox-namepage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::string path = folder_ + "/calls.db";
        CallerBookSettings book;
        book.region = "SE";
        book.contacts = {{"Bertil", "08-123 456 78"}};
        SetUpCallerBook(book);
        std::string message;
        ASSERT_EQ(OpenCallLog(path, &log_, &message), 1) << message;
        int64_t call = 0;
        // The 18 is the length of the text after it: 8 digits of month, day, hour and minute (24
        // December, 09:15), then the 10 digits of the number.
        LoggedEvent event{1798146835000, 1, 24, 18,
                          "12240915"
                          "0812345678"};
        ASSERT_EQ(WriteCallLogEvent(&log_, event, &call, &message), 1) << message;
        LiveServerSettings settings;
        settings.token = kToken;
        settings.logPath = path;
        server_ = StartLiveServer(settings, &message);
        ASSERT_NE(server_, nullptr) << message;
        // The settings name no port, so the server is asked which one it listens on.
        origin_ = "http://127.0.0.1:" + std::to_string(LiveServerPort(server_));
    }
    // The server is stopped before its log is closed and the folder removed. The empty settings
    // clear the book, which would otherwise carry its names into later tests.
    void TearDown() override {
        StopLiveServer(server_);
        CloseCallLog(&log_);
        SetUpCallerBook(CallerBookSettings{});
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string folder_;
    CallLog log_;
    LiveServer* server_ = nullptr;
    std::string origin_;
};

}  // namespace

TEST_F(CallerNamePageTest, ANameIsStoredOnlyWithTheTokenFromThePagesOriginAndWins) {
    const char* form = "application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string body;
        int status;
        const char* contains;
    } const cases[] = {
        {"without the token", {{"Origin", origin_}}, "number=0812345678&name=X", 403, "no token"},
        {"from another origin",
         {{"Origin", "http://evil.example"}, {"X-Linebox-Token", kToken}},
         "number=0812345678&name=X",
         403,
         "origin"},
        {"under another host name",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}, {"Host", "evil.example"}},
         "number=0812345678&name=X",
         403,
         "wrong host"},
        {"for a withheld caller",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         "number=P&name=X",
         400,
         "error"},
        {"with a control character",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         "number=0812345678&name=a%09b",
         400,
         "error"},
        {"stored",
         {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
         "number=0812345678&name=Bertil%20%C3%85berg",
         200,
         "\"name\":\"Bertil \\u00c5berg\",\"formatted\":\"08-123 456 78\""},
    };
    httplib::Client client(origin_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Result result = client.Post("/names", c.headers, c.body, form);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_NE(result->body.find(c.contains), std::string::npos) << result->body;
    }
    // The name was posted under 0812345678 and is looked up as +46812345678: with region SE both
    // give one key. The stored name also hides the contact "Bertil".
    EXPECT_EQ(LookUpCaller("+46812345678").name, "Bertil Åberg");
    httplib::Result calls = client.Get("/calls", {{"X-Linebox-Token", kToken}});
    ASSERT_TRUE(calls);
    EXPECT_NE(calls->body.find("\"name\":\"Bertil \\u00c5berg\""), std::string::npos)
        << calls->body;
    // A log gone from under the monitor: the name is not stored, and the server says so.
    std::string path = folder_ + "/calls.db";
    // The fixture still holds the log open, so this takes away only the names in the folder. A
    // side file that does not exist makes unlink fail, which does no harm here.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        unlink((path + suffix).c_str());
    }
    httplib::Result gone = client.Post("/names", {{"Origin", origin_}, {"X-Linebox-Token", kToken}},
                                       "number=0812345678&name=Y", form);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 500);
    EXPECT_NE(gone->body.find("cannot open"), std::string::npos) << gone->body;
    // The failed request must leave the book alone too: the name stored before is still there, not
    // "Y".
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil Åberg");
}
