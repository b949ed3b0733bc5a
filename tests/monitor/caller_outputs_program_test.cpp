// SPDX-License-Identifier: MIT
// The monitor program with --ncid and --mqtt, driven as a user drives it: a client of the NCID
// server gets the session's calls in its log at connect and a call as it arrives; a broker gets
// every event with who is calling, and the box's state retained.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/monitor/monitor_program.h"
#include "tests/monitor/mqtt_test_broker.h"
#include "tests/monitor/ncid_test_client.h"

namespace {

// Runs the monitor as a child process and watches it from outside, through its output files, an
// NCID client and an MQTT broker. Each test starts the servers or files the monitor needs, starts
// the monitor, and waits for a line of output or for its exit before it checks what arrived. Tests
// that need the monitor to stay feed it commands through a pipe. The fixture keeps the child's
// process id, so that a test which stops early still leaves no process behind.
class CallerOutputsProgram : public ::testing::Test {
protected:
    // After a skip here the test body does not run but TearDown still does, so the members keep
    // values that tell it there is nothing to clean up.
    void SetUp() override {
        monitor_ = std::getenv("LINEBOX_MONITOR");
        if (monitor_ == nullptr || access(monitor_, X_OK) != 0) {
            GTEST_SKIP() << "LINEBOX_MONITOR names no monitor program (ctest sets it)";
        }
        char pattern[] = "/tmp/linebox-outputs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // A test that has already waited for its child sets child_ back to -1. Without this check
        // kill would get -1, which signals every process the user may signal.
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, nullptr, 0);
        }
        // The folder goes only after the child has ended, so the monitor cannot be writing into it
        // meanwhile.
        if (!folder_.empty()) {
            std::system(("rm -rf '" + folder_ + "'").c_str());
        }
    }
    // Waits until the monitor's standard output holds `text`.
    bool OutputHas(const std::string& text) {
        // 3000 rounds of 20 ms give the monitor about 60 seconds; the whole file is read again
        // each round.
        for (int i = 0; i < 3000; ++i) {
            if (ReadAll(folder_ + "/out.txt").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    const char* monitor_ = nullptr;
    std::string folder_;
    pid_t child_ = -1;
};

TEST_F(CallerOutputsProgram, AnNcidClientGetsTheLogAndEachIncomingCall) {
    int port = FreePort();
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // The unnamed stream is destroyed at the end of this statement, so the file is complete and
    // closed before the monitor reads it.
    std::ofstream(folder_ + "/contacts.csv") << "Anna Berg,07123456\nBo Ek,13800555\n";
    child_ = StartMonitor(
        monitor_, folder_, input[0],
        {"--stay", "--log", folder_ + "/calls.db", "--contacts", folder_ + "/contacts.csv",
         "--region", "SE", "--ncid", "127.0.0.1:" + std::to_string(port)});
    // The child has its own copy of the read end. With this one closed, the child is the pipe's
    // only reader.
    close(input[0]);
    // The session's calls must be in the log before the client connects, as the log is sent at
    // connect.
    ASSERT_TRUE(OutputHas("the session is over")) << ReadAll(folder_ + "/err.txt");
    NcidTestClient client;
    ASSERT_TRUE(client.Connect(port));
    std::string line;
    std::string log;
    ASSERT_TRUE(client.ReadUntil("300 ", &line, &log));
    EXPECT_NE(log.find("254 Start of call log\n"), std::string::npos) << log;
    // These checks look for pieces anywhere in the text collected before the 300 line; they do not
    // tie a number to a name on one line.
    EXPECT_NE(log.find("CIDLOG: *DATE*"), std::string::npos) << log;
    EXPECT_NE(log.find("*NMBR*13800555*"), std::string::npos) << log;
    EXPECT_NE(log.find("*NAME*Bo Ek*"), std::string::npos) << log;
    EXPECT_NE(log.find("OUTLOG: *DATE*"), std::string::npos) << log;
    EXPECT_NE(log.find("*NMBR*10086*"), std::string::npos) << log;
    EXPECT_NE(log.find("250 End of call log\n"), std::string::npos) << log;

    // A caller ID for 07123456 from the simulated box.
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char feed[128];
    // Two decimal digits go into each byte, so 24 December 09:15 is sent as 12 24 09 15, followed
    // by the number as 07 12 34 56. tm_mon counts from 0, hence the + 1.
    std::snprintf(feed, sizeof feed, "feed FF 0B D1 00 16 %02d %02d %02d %02d 07 12 34 56\n",
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    ASSERT_GT(write(input[1], feed, std::strlen(feed)), 0);
    // The colon and blank keep this from matching a CIDLOG line of the log sent earlier.
    ASSERT_TRUE(client.ReadUntil("CID: ", &line)) << ReadAll(folder_ + "/out.txt");
    auto fields = NcidTestClient::Fields(line);
    EXPECT_EQ(fields["NMBR"], "07123456") << line;
    EXPECT_EQ(fields["NAME"], "Anna Berg") << line;
    EXPECT_EQ(fields["LINE"], "1") << line;
    EXPECT_EQ(fields["DATE"].size(), 8u) << line;
    ASSERT_GT(write(input[1], "quit\n", 5), 0);
    close(input[1]);
    int status = -1;
    waitpid(child_, &status, 0);
    // The child has been reaped and the system may give its id to another process, so TearDown
    // must not signal it.
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(CallerOutputsProgram, ABrokerGetsEveryEventWithTheCallerAndTheStateRetained) {
    if (access(kBroker, X_OK) != 0) {
        // When the variable names a file, the skip is also appended there, so it leaves a trace
        // outside the test's own output.
        if (const char* skipped = std::getenv("LINEBOX_SKIPPED")) {
            std::ofstream(skipped, std::ios::app)
                << "the monitor through a real MQTT broker: no " << kBroker << "\n";
        }
        GTEST_SKIP() << "no " << kBroker << " (package mosquitto)";
    }
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    // The subscription must stand before the monitor starts, because a broker passes on unretained
    // messages only to those already subscribed.
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.Subscribed());
    std::ofstream(folder_ + "/contacts.csv") << "Bo Ek,13800555\n";
    // Without --stay and with nothing to read, the monitor ends by itself after the session, and
    // the wait below relies on that.
    int devNull = open("/dev/null", O_RDONLY);
    child_ = StartMonitor(monitor_, folder_, devNull,
                          {"--contacts", folder_ + "/contacts.csv", "--region", "SE", "--mqtt",
                           "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/home"});
    close(devNull);
    int status = -1;
    waitpid(child_, &status, 0);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(folder_ + "/err.txt");
    EXPECT_NE(ReadAll(folder_ + "/out.txt").find("-- MQTT: connected to mqtt://127.0.0.1:"),
              std::string::npos);
    // gethostname may leave out the ending zero when it cuts a long name. The last byte is kept
    // out of its reach and stays zero.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string box = std::string("home/") + host + "/1";
    // All 15 of the session's events, the box's removal the last of them.
    std::vector<std::string> events = subscriber.On(box + "/event", 15);
    ASSERT_EQ(events.size(), 15u);
    // The comma belongs to the pattern: without it, code 2 would also match 20 or 24.
    EXPECT_NE(events.back().find("\"code\":2,"), std::string::npos) << events.back();
    std::string incoming;
    for (const std::string& event : events) {
        if (event.find("\"code\":14,") != std::string::npos) {
            incoming = event;
        }
    }
    ASSERT_FALSE(incoming.empty()) << events.size();
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(incoming.rfind("{\"type\":\"event\",\"time\":\"", 0), 0u) << incoming;
    EXPECT_NE(incoming.find("\"number\":\"13800555\",\"name\":\"Bo Ek\""), std::string::npos)
        << incoming;
    // This subscriber arrives after the monitor has exited, so whatever it receives was retained
    // by the broker.
    Subscriber late(broker.port());
    std::vector<std::string> state = late.On(box + "/state", 1);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_NE(state[0].find("\"last_caller\":{"), std::string::npos) << state[0];
    EXPECT_NE(state[0].find("\"number\":\"13800555\""), std::string::npos) << state[0];
    EXPECT_NE(state[0].find("\"name\":\"Bo Ek\""), std::string::npos) << state[0];
    EXPECT_EQ(late.On(std::string("home/") + host + "/status", 1),
              std::vector<std::string>{"offline"});
}

// A call nobody answers: the broker's state stops ringing once the rings have stopped, not
// before the ring lapse.
TEST_F(CallerOutputsProgram, TheBrokersStateStopsRingingWhenTheRingsStop) {
    if (access(kBroker, X_OK) != 0) {
        GTEST_SKIP() << "no " << kBroker << " (package mosquitto; told by the test above)";
    }
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.Subscribed());
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    child_ = StartMonitor(
        monitor_, folder_, input[0],
        {"--stay", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/home"});
    close(input[0]);
    ASSERT_TRUE(OutputHas("the session is over")) << ReadAll(folder_ + "/err.txt");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string topic = std::string("home/") + host + "/1/state";
    // Waits for at least one state and remembers how many came. If there were 3, the ring's state
    // is states[3] and the end of the ringing is states[4].
    size_t before = subscriber.On(topic, 1).size();
    const char ring[] = "feed FF 01 E5\n";
    ASSERT_GT(write(input[1], ring, sizeof ring - 1), 0);
    std::vector<std::string> states = subscriber.On(topic, before + 1);
    ASSERT_GT(states.size(), before);
    EXPECT_NE(states[before].find("\"ringing\":true"), std::string::npos) << states[before];
    // The clock starts when the ringing state has been seen, slightly after the ring itself, so
    // the measured time can only be shorter than the real one.
    auto rang = std::chrono::steady_clock::now();
    states = subscriber.On(topic, before + 2);
    ASSERT_GT(states.size(), before + 1);
    EXPECT_NE(states[before + 1].find("\"ringing\":false"), std::string::npos)
        << states[before + 1];
    EXPECT_GE(std::chrono::steady_clock::now() - rang, std::chrono::seconds(8));
    // The exit is not awaited here; child_ is still set, so TearDown signals and reaps the
    // monitor.
    ASSERT_GT(write(input[1], "quit\n", 5), 0);
    close(input[1]);
}

}  // namespace
