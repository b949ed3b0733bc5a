// SPDX-License-Identifier: MIT
// Publishing through a real broker: Debian's mosquitto, started by the test on a free port with
// a configuration of its own, and read back with libmosquitto as any subscriber reads it.
#include "tools/monitor/mqtt_publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/monitor/mqtt_test_broker.h"

namespace {

using namespace std::chrono_literals;

// What the publisher reported.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    // Grows for the whole test and is never cleared, so Wait counts from the start: a second
    // return of the broker needs a count of 2, not a fresh wait for 1.
    std::vector<std::string> lines;
    // Waits until `count` reports hold `part`.
    bool Wait(const std::string& part, int count = 1) {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is checked before sleeping, so a report that came before the call counts
        // too. After 30 s without enough matches the result is false and the test fails instead of
        // hanging.
        return changed.wait_for(hold, 30s, [&] {
            int found = 0;
            for (const std::string& line : lines) {
                // A report counts once however often it holds the text.
                found += line.find(part) != std::string::npos ? 1 : 0;
            }
            return found >= count;
        });
    }
};

MqttSettings Settings(int port, Reports* reports) {
    MqttSettings settings;
    settings.target.host = "127.0.0.1";
    settings.target.port = port;
    settings.target.prefix = "house";
    settings.machine = "kitchen";
    settings.report = [reports](bool, const std::string& text) {
        // The same lock Wait holds while it counts, so a report is never added in the middle of a
        // count.
        std::lock_guard<std::mutex> hold(reports->lock);
        reports->lines.push_back(text);
        reports->changed.notify_all();
    };
    return settings;
}

class MqttPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without the broker
        // reports skipped tests rather than failed ones.
        if (access(kBroker, X_OK) != 0) {
            if (const char* skipped = std::getenv("LINEBOX_SKIPPED")) {
                // Appending lets several skipped tests, each with its own SetUp, leave a line in
                // the same file.
                std::ofstream(skipped, std::ios::app)
                    << "MQTT through a real broker: no " << kBroker << "\n";
            }
            GTEST_SKIP() << "no " << kBroker << " (package mosquitto)";
        }
    }
};

TEST_F(MqttPublisherTest, EventsStateAndDiscoveryReachTheBroker) {
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    Subscriber early(broker.port());
    // Events are not retained, so the subscription must be granted before the first one is
    // published, or this subscriber could miss it.
    ASSERT_TRUE(early.Subscribed());
    Reports reports;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(Settings(broker.port(), &reports), &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("connected to mqtt://127.0.0.1:"));
    MqttPublishState(publisher, 1, "{\"ringing\":true}");
    MqttPublishEvent(publisher, 1, "{\"code\":14}");
    MqttPublishEvent(publisher, 1, "{\"code\":16}");
    // On returns everything received on the topic so far, in order of arrival, so the comparison
    // checks order as well as content.
    EXPECT_EQ(early.On("house/kitchen/1/event", 2),
              (std::vector<std::string>{"{\"code\":14}", "{\"code\":16}"}));
    // One who subscribes later gets what is retained: the state, the status and discovery.
    Subscriber late(broker.port());
    EXPECT_EQ(late.On("house/kitchen/1/state", 1), std::vector<std::string>{"{\"ringing\":true}"});
    EXPECT_EQ(late.On("house/kitchen/status", 1), std::vector<std::string>{"online"});
    std::vector<std::string> caller =
        late.On("homeassistant/sensor/linebox_kitchen_1/last_caller/config", 1);
    // Stops here on an empty result, since the next lines index the first element.
    ASSERT_EQ(caller.size(), 1u);
    EXPECT_NE(caller[0].find("\"state_topic\":\"house/kitchen/1/state\""), std::string::npos);
    EXPECT_NE(caller[0].find("\"unique_id\":\"linebox_kitchen_1_last_caller\""), std::string::npos);
    EXPECT_EQ(late.On("homeassistant/binary_sensor/linebox_kitchen_1/ringing/config", 1).size(),
              1u);
    // Has does not wait: it looks at what has arrived by now, which is why it follows the waits
    // for the retained topics.
    EXPECT_FALSE(late.Has("house/kitchen/1/event"));  // events are not retained
    StopMqttPublisher(publisher);
    // The early subscriber saw the status from the beginning, so its list holds both values. The
    // second appears only once the publisher is stopped, hence the check after the stop.
    EXPECT_EQ(early.On("house/kitchen/status", 2), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttPublisherTest, DiscoveryCanBeTurnedOff) {
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    Reports reports;
    MqttSettings settings = Settings(broker.port(), &reports);
    // The one setting that differs from the first test; state must still be retained while the
    // discovery topic stays empty.
    settings.discovery = false;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(settings, &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("connected"));
    MqttPublishState(publisher, 2, "{}");
    Subscriber late(broker.port());
    // Waiting for the state first shows that retained messages reach this subscriber before the
    // absence of discovery is checked.
    EXPECT_EQ(late.On("house/kitchen/2/state", 1).size(), 1u);
    EXPECT_FALSE(late.Has("homeassistant/sensor/linebox_kitchen_2/last_caller/config"));
    StopMqttPublisher(publisher);
}

// What arrived, each payload once: QoS 1 delivers at least once, so a broker that restarts may
// hand a subscriber a message twice.
std::vector<std::string> Once(const std::vector<std::string>& payloads) {
    // Keeps the first occurrence of each payload in its place, so order can still be compared:
    // "before", "while away 1", "while away 1", "after" becomes "before", "while away 1", "after".
    // It suits tests whose payloads all differ.
    std::vector<std::string> once;
    for (const std::string& payload : payloads) {
        if (std::find(once.begin(), once.end(), payload) == once.end()) {
            once.push_back(payload);
        }
    }
    return once;
}

// The broker goes away in the middle and comes back: events of the meantime arrive in order;
// and a broker that forgot everything gets the state again.
TEST_F(MqttPublisherTest, EventsWaitForABrokerThatRestarts) {
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    Reports reports;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(Settings(broker.port(), &reports), &message);
    ASSERT_NE(publisher, nullptr) << message;
    // The fixed id makes the broker keep this session across the restart, so messages that arrive
    // before the subscriber has reconnected are held for it.
    Subscriber subscriber(broker.port(), "restart-watcher");
    ASSERT_TRUE(subscriber.Subscribed());
    ASSERT_TRUE(reports.Wait("connected"));
    MqttPublishState(publisher, 1, "{\"n\":1}");
    MqttPublishEvent(publisher, 1, "before");
    // Makes sure the first event was delivered before the broker is stopped, so that only the
    // later two depend on the queue.
    ASSERT_EQ(subscriber.On("house/kitchen/1/event", 1).size(), 1u);

    broker.Stop();
    // Events are published only after the publisher has noticed the loss; the count of exactly 2
    // queued events below relies on this.
    ASSERT_TRUE(reports.Wait("no broker at mqtt://127.0.0.1:"));
    MqttPublishEvent(publisher, 1, "while away 1");
    MqttPublishEvent(publisher, 1, "while away 2");
    EXPECT_EQ(MqttQueued(publisher), 2u);
    ASSERT_TRUE(broker.Start());
    // Waits until the queue has gone out, so "after" is published behind the queued events and can
    // mark the end of the sequence.
    ASSERT_TRUE(reports.Wait("is back; queued events sent"));
    MqttPublishEvent(publisher, 1, "after");
    EXPECT_EQ(Once(subscriber.Until("house/kitchen/1/event", "after")),
              (std::vector<std::string>{"before", "while away 1", "while away 2", "after"}));

    broker.Stop();
    // The order matters: the broker writes its saved state when it shuts down, so the file can
    // only be removed after Stop and before the next Start.
    broker.Forget();
    ASSERT_TRUE(broker.Start());
    // The first return is still among the reports, so the second one is awaited by count.
    ASSERT_TRUE(reports.Wait("is back", 2));
    Subscriber late(broker.port());
    // The saved messages were deleted and this subscriber has no earlier session, so the state can
    // only be here because the publisher sent it again.
    EXPECT_EQ(late.On("house/kitchen/1/state", 1), std::vector<std::string>{"{\"n\":1}"});
    EXPECT_EQ(MqttLost(publisher), 0u);
    StopMqttPublisher(publisher);
}

// A broker that is down from the start, with a queue of two: the oldest events are dropped and
// the loss is told, when it happens and when the broker is back.
TEST_F(MqttPublisherTest, AnOverflowIsToldNeverSilent) {
    // Constructing the broker only picks the port and writes the configuration; nothing listens
    // until Start, so the publisher's first attempts find no broker.
    Broker broker(FreePort());
    Reports reports;
    MqttSettings settings = Settings(broker.port(), &reports);
    settings.queueLimit = 2;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(settings, &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("no broker at"));
    // With room for two, e1 and e2 fill the queue, then e3 pushes out e1, e4 pushes out e2 and e5
    // pushes out e3. That leaves e4 and e5 and a loss of 3.
    for (const char* event : {"e1", "e2", "e3", "e4", "e5"}) {
        MqttPublishEvent(publisher, 3, event);
    }
    EXPECT_TRUE(reports.Wait("is full (2 events); the oldest are dropped"));
    EXPECT_EQ(MqttLost(publisher), 3u);
    ASSERT_TRUE(broker.Start());
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.Subscribed());
    // The queue goes out at the publisher's (re)connection, which may come before or after the
    // subscription: the retained state tells the subscriber the publisher is there.
    ASSERT_TRUE(reports.Wait("3 events were lost while it was away (the queue holds 2)"));
    // Sent after the reconnection was reported and with the subscription granted, so e6 arrives in
    // any case and serves as the end mark.
    MqttPublishEvent(publisher, 3, "e6");
    std::vector<std::string> events = subscriber.Until("house/kitchen/3/event", "e6");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "e6");
    // Whether e4 and e5 are seen depends on which side connected first, so only the absence of the
    // dropped events is checked.
    for (const char* dropped : {"e1", "e2", "e3"}) {
        EXPECT_EQ(std::count(events.begin(), events.end(), dropped), 0) << dropped;
    }
    StopMqttPublisher(publisher);
}

// mqtts:// with --mqtt-ca: a broker whose certificate a CA of the test's own signed, on a TLS
// listener beside the plain one the subscriber uses.
TEST_F(MqttPublisherTest, TlsWithTheBrokersCa) {
    int tlsPort = FreePort();
    char folder[] = "/tmp/linebox-mqtt-tls-XXXXXX";
    // mkdtemp replaces the X characters in place, so the name must be a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    // mkdtemp creates the folder for its owner only; a broker that runs as its own user must be
    // able to enter it to read the certificate and key.
    chmod(folder, 0755);
    std::string dir = folder;
    // The publisher connects to an IP address, so the server certificate must name that address as
    // an IP entry.
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    // Makes a self-signed CA, then a server key with a signing request, then the certificate
    // signed by that CA. The steps are joined with &&, so a result of 0 means each one succeeded.
    std::string make =
        "cd '" + dir + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=linebox-test-ca "
        "-keyout ca.key -out ca.crt && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
        "-out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.crt && chmod 644 *.key *.crt >/dev/null 2>&1";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0) << "openssl";
    // The certificate options apply to the listener named before them, so they follow the TLS
    // listener's line and leave the plain one as it is.
    Broker broker(FreePort(), "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + dir +
                                  "/ca.crt\ncertfile " + dir + "/server.crt\nkeyfile " + dir +
                                  "/server.key\n");
    ASSERT_TRUE(broker.Start());
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.Subscribed());
    Reports reports;
    MqttSettings settings = Settings(tlsPort, &reports);
    settings.target.tls = true;
    settings.caFile = dir + "/ca.crt";
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(settings, &message);
    ASSERT_NE(publisher, nullptr) << message;
    EXPECT_TRUE(reports.Wait("connected to mqtts://127.0.0.1:" + std::to_string(tlsPort)));
    MqttPublishEvent(publisher, 1, "over TLS");
    // The event goes in through the TLS port and comes out at the plain one, as both listeners
    // belong to the same broker.
    EXPECT_EQ(subscriber.Until("house/kitchen/1/event", "over TLS").size(), 1u);
    StopMqttPublisher(publisher);

    // A CA file that does not exist makes the start itself fail: no publisher is returned, so
    // there is none to stop, and the message names the file.
    settings.caFile = dir + "/no-such-ca.crt";
    EXPECT_EQ(StartMqttPublisher(settings, &message), nullptr);
    EXPECT_NE(message.find("no-such-ca.crt"), std::string::npos) << message;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Without a port, mqtt gets 1883 and mqtts 8883; without a path the prefix is "linebox". A
// trailing slash is dropped and the brackets of an IPv6 address are removed. Another scheme, an
// empty host, port 0 and a prefix with the wildcard '+' are refused.
TEST(MqttUrl, UrlsAreParsed) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* prefix;
    } const cases[] = {
        {"mqtt://broker", true, false, "broker", 1883, "linebox"},
        {"mqtt://broker:1884/home/phones", true, false, "broker", 1884, "home/phones"},
        {"mqtts://broker/x/", true, true, "broker", 8883, "x"},
        {"mqtt://[::1]:1885", true, false, "::1", 1885, "linebox"},
        {"http://broker", false, false, "", 0, ""},
        {"mqtt://", false, false, "", 0, ""},
        {"mqtt://broker:0", false, false, "", 0, ""},
        {"mqtt://broker/a/+", false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        MqttTarget target;
        std::string message;
        ASSERT_EQ(ParseMqttUrl(c.url, &target, &message), c.ok) << message;
        // For refused URLs the remaining columns are only fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(target.tls, c.tls);
            EXPECT_EQ(target.host, c.host);
            EXPECT_EQ(target.port, c.port);
            EXPECT_EQ(target.prefix, c.prefix);
        }
    }
    // The space, the slash and the '#' each become a '-', since '/' would add a topic level and
    // '#' is a wildcard.
    EXPECT_EQ(MqttMachineName("my pc/2#"), "my-pc-2-");
    EXPECT_EQ(MqttBoxTopic(MqttTarget{}, "pc", 2), "linebox/pc/2");
}

}  // namespace
