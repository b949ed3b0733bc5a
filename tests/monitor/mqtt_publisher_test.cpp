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

namespace {

constexpr const char* kBroker = "/usr/sbin/mosquitto";
using namespace std::chrono_literals;

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A mosquitto of the test's own: loopback only, anonymous, its sessions kept in a folder of
// the test's across a restart (so that a subscriber misses nothing while it reconnects).
class Broker {
public:
    explicit Broker(int port) : port_(port) {
        char folder[] = "/tmp/linebox-mqtt-XXXXXX";
        folder_ = mkdtemp(folder);
        chmod(folder_.c_str(), 0777);  // run as root, mosquitto writes as its own user
        config_ = folder_ + "/mosquitto.conf";
        std::ofstream(config_) << "listener " << port << " 127.0.0.1\n"
                               << "allow_anonymous true\nlog_dest none\n"
                               << "persistence true\npersistence_location " << folder_ << "/\n";
    }
    ~Broker() {
        Stop();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    bool Start() {
        pid_ = fork();
        if (pid_ == 0) {
            execl(kBroker, kBroker, "-c", config_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (Accepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // While stopped: forgets the sessions and retained messages it saved.
    void Forget() { std::remove((folder_ + "/mosquitto.db").c_str()); }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
    std::string folder_;
    std::string config_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained;
};

// Subscribes to everything, again after each reconnect, and keeps what arrives.
class Subscriber {
public:
    // With an `id`, the broker keeps the subscription and what arrives for it while it is away.
    explicit Subscriber(int port, const char* id = nullptr) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id, id == nullptr, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "#", 1);
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> hold(s->lock_);
            ++s->subscriptions_;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> hold(s->lock_);
                s->received_.push_back({message->topic,
                                        std::string(static_cast<const char*>(message->payload),
                                                    static_cast<size_t>(message->payloadlen)),
                                        message->retain});
                s->changed_.notify_all();
            });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    // Waits for the (count)th subscription to be granted.
    bool Subscribed(int count = 1) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, 30s, [&] { return subscriptions_ >= count; });
    }
    // The payloads on `topic`, waiting until there are at least `count`.
    std::vector<std::string> On(const std::string& topic, size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        std::vector<std::string> payloads;
        changed_.wait_for(hold, 30s, [&] {
            payloads.clear();
            for (const Received& r : received_) {
                if (r.topic == topic) {
                    payloads.push_back(r.payload);
                }
            }
            return payloads.size() >= count;
        });
        return payloads;
    }
    // Waits until `payload` arrived on `topic`; all that arrived there until then.
    std::vector<std::string> Until(const std::string& topic, const std::string& payload) {
        std::unique_lock<std::mutex> hold(lock_);
        std::vector<std::string> payloads;
        changed_.wait_for(hold, 30s, [&] {
            payloads.clear();
            for (const Received& r : received_) {
                if (r.topic == topic) {
                    payloads.push_back(r.payload);
                }
            }
            return !payloads.empty() && payloads.back() == payload;
        });
        return payloads;
    }
    bool Has(const std::string& topic) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Received& r : received_) {
            if (r.topic == topic) {
                return true;
            }
        }
        return false;
    }

private:
    mosquitto* client_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int subscriptions_ = 0;
};

// What the publisher reported.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // Waits until `count` reports hold `part`.
    bool Wait(const std::string& part, int count = 1) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 30s, [&] {
            int found = 0;
            for (const std::string& line : lines) {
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
        std::lock_guard<std::mutex> hold(reports->lock);
        reports->lines.push_back(text);
        reports->changed.notify_all();
    };
    return settings;
}

class MqttPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kBroker, X_OK) != 0) {
            if (const char* skipped = std::getenv("LINEBOX_SKIPPED")) {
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
    ASSERT_TRUE(early.Subscribed());
    Reports reports;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(Settings(broker.port(), &reports), &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("connected to mqtt://127.0.0.1:"));
    MqttPublishState(publisher, 1, "{\"ringing\":true}");
    MqttPublishEvent(publisher, 1, "{\"code\":14}");
    MqttPublishEvent(publisher, 1, "{\"code\":16}");
    EXPECT_EQ(early.On("house/kitchen/1/event", 2),
              (std::vector<std::string>{"{\"code\":14}", "{\"code\":16}"}));
    // One who subscribes later gets what is retained: the state, the status and discovery.
    Subscriber late(broker.port());
    EXPECT_EQ(late.On("house/kitchen/1/state", 1), std::vector<std::string>{"{\"ringing\":true}"});
    EXPECT_EQ(late.On("house/kitchen/status", 1), std::vector<std::string>{"online"});
    std::vector<std::string> caller =
        late.On("homeassistant/sensor/linebox_kitchen_1/last_caller/config", 1);
    ASSERT_EQ(caller.size(), 1u);
    EXPECT_NE(caller[0].find("\"state_topic\":\"house/kitchen/1/state\""), std::string::npos);
    EXPECT_NE(caller[0].find("\"unique_id\":\"linebox_kitchen_1_last_caller\""), std::string::npos);
    EXPECT_EQ(late.On("homeassistant/binary_sensor/linebox_kitchen_1/ringing/config", 1).size(),
              1u);
    EXPECT_FALSE(late.Has("house/kitchen/1/event"));  // events are not retained
    StopMqttPublisher(publisher);
    EXPECT_EQ(early.On("house/kitchen/status", 2), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttPublisherTest, DiscoveryCanBeTurnedOff) {
    Broker broker(FreePort());
    ASSERT_TRUE(broker.Start());
    Reports reports;
    MqttSettings settings = Settings(broker.port(), &reports);
    settings.discovery = false;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(settings, &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("connected"));
    MqttPublishState(publisher, 2, "{}");
    Subscriber late(broker.port());
    EXPECT_EQ(late.On("house/kitchen/2/state", 1).size(), 1u);
    EXPECT_FALSE(late.Has("homeassistant/sensor/linebox_kitchen_2/last_caller/config"));
    StopMqttPublisher(publisher);
}

// What arrived, each payload once: QoS 1 delivers at least once, so a broker that restarts may
// hand a subscriber a message twice.
std::vector<std::string> Once(const std::vector<std::string>& payloads) {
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
    Subscriber subscriber(broker.port(), "restart-watcher");
    ASSERT_TRUE(subscriber.Subscribed());
    ASSERT_TRUE(reports.Wait("connected"));
    MqttPublishState(publisher, 1, "{\"n\":1}");
    MqttPublishEvent(publisher, 1, "before");
    ASSERT_EQ(subscriber.On("house/kitchen/1/event", 1).size(), 1u);

    broker.Stop();
    ASSERT_TRUE(reports.Wait("no broker at mqtt://127.0.0.1:"));
    MqttPublishEvent(publisher, 1, "while away 1");
    MqttPublishEvent(publisher, 1, "while away 2");
    EXPECT_EQ(MqttQueued(publisher), 2u);
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(reports.Wait("is back; 2 queued events sent"));
    MqttPublishEvent(publisher, 1, "after");
    EXPECT_EQ(Once(subscriber.Until("house/kitchen/1/event", "after")),
              (std::vector<std::string>{"before", "while away 1", "while away 2", "after"}));

    broker.Stop();
    broker.Forget();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(reports.Wait("is back", 2));
    Subscriber late(broker.port());
    EXPECT_EQ(late.On("house/kitchen/1/state", 1), std::vector<std::string>{"{\"n\":1}"});
    EXPECT_EQ(MqttLost(publisher), 0u);
    StopMqttPublisher(publisher);
}

// A broker that is down from the start, with a queue of two: the oldest events are dropped and
// the loss is told, when it happens and when the broker is back.
TEST_F(MqttPublisherTest, AnOverflowIsToldNeverSilent) {
    Broker broker(FreePort());
    Reports reports;
    MqttSettings settings = Settings(broker.port(), &reports);
    settings.queueLimit = 2;
    std::string message;
    MqttPublisher* publisher = StartMqttPublisher(settings, &message);
    ASSERT_NE(publisher, nullptr) << message;
    ASSERT_TRUE(reports.Wait("no broker at"));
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
    MqttPublishEvent(publisher, 3, "e6");
    std::vector<std::string> events = subscriber.Until("house/kitchen/3/event", "e6");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "e6");
    for (const char* dropped : {"e1", "e2", "e3"}) {
        EXPECT_EQ(std::count(events.begin(), events.end(), dropped), 0) << dropped;
    }
    StopMqttPublisher(publisher);
}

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
        if (c.ok) {
            EXPECT_EQ(target.tls, c.tls);
            EXPECT_EQ(target.host, c.host);
            EXPECT_EQ(target.port, c.port);
            EXPECT_EQ(target.prefix, c.prefix);
        }
    }
    EXPECT_EQ(MqttMachineName("my pc/2#"), "my-pc-2-");
    EXPECT_EQ(MqttBoxTopic(MqttTarget{}, "pc", 2), "linebox/pc/2");
}

}  // namespace
