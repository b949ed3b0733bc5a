// SPDX-License-Identifier: MIT
#include "tools/monitor/mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tools/monitor/call_log_query.h"

namespace {

// Sends events and box states to an MQTT broker without making the calling threads wait for the
// network. MqttPublishEvent and MqttPublishState only store their JSON under a lock and wake the
// sender thread, which runs Send and hands the messages to libmosquitto with the lock released.
// The library's callbacks report connections, disconnections and acknowledgements back into the
// same shared state, and a new connection makes Send repeat the status, discovery and states
// before it goes on with the queued events. StartMqttPublisher must come first, and
// StopMqttPublisher last, as it ends the threads and frees the publisher.
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;

// One message ready for the broker. Status, discovery and states are retained, so a display that
// subscribes later still gets them; events are not, or an old call would look like a new one.
struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A topic level or an id Home Assistant takes: letters, digits, '_' and '-' only.
std::string IdPart(const std::string& text) {
    std::string out;
    for (char ch : text) {
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                     (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        // Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores: "büro.pc"
        // gives "b__ro_pc".
        out += plain ? ch : '_';
    }
    return out;
}

// The library has to be initialised once per process before other calls into it, however many
// publishers are started.
std::once_flag g_libraryStarted;

}  // namespace

bool ParseMqttUrl(const std::string& url, MqttTarget* target, std::string* message) {
    MqttTarget parsed;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        parsed.tls = true;
        parsed.port = 8883;
    } else {
        *message = "--mqtt wants mqtt://HOST[:PORT][/PREFIX] or mqtts://..., not " + url;
        return false;
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        parsed.prefix = rest.substr(slash + 1);
        // MqttBoxTopic puts its own slash after the prefix, so a trailing one would make an empty
        // topic level. A URL that ends in a bare slash has no prefix left and is refused below.
        while (!parsed.prefix.empty() && parsed.prefix.back() == '/') {
            parsed.prefix.pop_back();
        }
        // + and # are wildcards for subscribers and are not allowed in a topic that is published
        // to.
        if (parsed.prefix.empty() || parsed.prefix.find_first_of("+#") != std::string::npos) {
            *message = "the MQTT topic prefix must be a topic without + or #: " + url;
            return false;
        }
    }
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // The colons inside a bracketed IPv6 address are no port separator: in [::1]:1884 the last
    // colon follows the bracket and starts the port, in [::1] it does not and the default port
    // stays.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string portText = authority.substr(colon + 1);
        char* end = nullptr;
        long port = std::strtol(portText.c_str(), &end, 10);
        // An end pointer short of the terminator means trailing characters, as in "1883x". A
        // number too large for long is clamped by strtol and so fails the range check too.
        if (portText.empty() || *end != '\0' || port < 1 || port > 65535) {
            *message = "bad port in " + url;
            return false;
        }
        parsed.port = static_cast<int>(port);
        authority.resize(colon);
    }
    if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    if (authority.empty()) {
        *message = "no broker host in " + url;
        return false;
    }
    parsed.host = authority;
    *target = parsed;
    return true;
}

std::string MqttMachineName(const std::string& hostName) {
    std::string out;
    for (char ch : hostName) {
        out += (ch == '/' || ch == '+' || ch == '#' || ch == ' ' || ch == '\t') ? '-' : ch;
    }
    // An empty host name would leave an empty level in the topics, so a fixed name stands in.
    return out.empty() ? "linebox" : out;
}

std::string MqttBoxTopic(const MqttTarget& target, const std::string& machine, int slot) {
    return target.prefix + "/" + machine + "/" + std::to_string(slot);
}

// libmosquitto calls its callbacks holding a lock of its own, and takes that lock in its calls:
// so no call into the library is made holding `lock`, and every message goes out from one
// thread of ours (the sender), which also keeps the events in order.
struct MqttPublisher {
    // Filled before the client and the threads start and only read afterwards, which is why it is
    // used without `lock`.
    MqttSettings settings;
    mosquitto* client = nullptr;
    std::string statusTopic;
    std::mutex lock;  // guards what follows; never held during a call into the library
    std::condition_variable work;
    bool connected = false;
    bool resync = false;  // connected anew: status, discovery and states go out again
    bool stopping = false;
    bool everConnected = false;
    // Keeps repeated failures during one outage from being told again; Connected clears it.
    bool toldAway = false;
    size_t backlog = 0;  // events queued at the reconnection, told once they are sent
    bool tellBack = false;
    bool tellFirst = false;             // that news is of the first connection
    std::deque<Message> queue;          // events not yet handed to the library
    std::map<int, std::string> states;  // the newest state of each slot seen
    // Holds slots, not texts: several changes before the sender gets to a slot go out as one
    // message with the newest state.
    std::set<int> statesToSend;
    std::set<int> discovered;  // slots whose discovery went out on this connection
    size_t lost = 0;
    // The value of `lost` at the last report, so the difference between the two is what the user
    // has not heard of yet.
    size_t lostTold = 0;
    // Can be below zero for a moment, because the acknowledgement may arrive before the sender has
    // taken `lock` again to count the message.
    int unacknowledged = 0;  // handed to the library, not yet acknowledged by the broker
    std::condition_variable acknowledged;
    std::thread sender;
    // libmosquitto's network thread retries a connection that was lost, not a first one that
    // failed: until one is made, this thread asks again.
    std::thread firstConnection;

    // To be called without `lock`: the callback is the user's code and may call back into
    // functions here that take the same mutex.
    void Report(bool problem, const std::string& text) {
        if (settings.report) {
            settings.report(problem, text);
        }
    }
    std::string Where() const {
        return std::string(settings.target.tls ? "mqtts://" : "mqtt://") + settings.target.host +
               ":" + std::to_string(settings.target.port);
    }
    std::string BoxTopic(int slot) const {
        return MqttBoxTopic(settings.target, settings.machine, slot);
    }
    std::vector<Message> Discovery(int slot) const;
    // Hands one message to the library, without `lock`: 1 sent, 0 no connection, -1 refused for
    // good (too large, no memory).
    int Publish(const Message& message) {
        int rc = mosquitto_publish(client, nullptr, message.topic.c_str(),
                                   static_cast<int>(message.payload.size()), message.payload.data(),
                                   kQos, message.retain);
        return rc == MOSQ_ERR_SUCCESS ? 1 : rc == MOSQ_ERR_NO_CONN ? 0 : -1;
    }
    void Send();
    void Connected();
    void Disconnected();
};

std::vector<Message> MqttPublisher::Discovery(int slot) const {
    if (!settings.discovery) {
        return {};
    }
    std::string box = BoxTopic(slot);
    // The same machine and slot give the same id on every run, so Home Assistant recognises its
    // entities instead of adding new ones. Machine "desk" and slot 0 give linebox_desk_0.
    std::string id = "linebox_" + IdPart(settings.machine) + "_" + std::to_string(slot);
    // Shared tail of both entities, starting with a comma because it follows their own members.
    // The identical device block makes Home Assistant show them as one device, and the
    // availability topic marks both unavailable while the status is "offline".
    std::string device =
        ",\"device\":{\"identifiers\":[" + JsonString(id) + "],\"name\":" +
        JsonString("linebox " + settings.machine + " slot " + std::to_string(slot)) +
        ",\"manufacturer\":\"linebox\",\"model\":\"telephone-line box\"}" +
        ",\"availability_topic\":" + JsonString(statusTopic) +
        ",\"state_topic\":" + JsonString(box + "/state");
    std::string caller =
        "{\"name\":\"Last caller\",\"unique_id\":" + JsonString(id + "_last_caller") +
        ",\"icon\":\"mdi:phone-incoming\"" +
        // Before the first call last_caller is null: the sensor then says "none".
        ",\"value_template\":\"{% set c = value_json.last_caller %}"
        "{{ (c.name or c.formatted) if c else 'none' }}\"" +
        ",\"json_attributes_topic\":" + JsonString(box + "/state") +
        ",\"json_attributes_template\":\"{{ (value_json.last_caller or {}) | tojson }}\"" + device +
        "}";
    std::string ringing = "{\"name\":\"Ringing\",\"unique_id\":" + JsonString(id + "_ringing") +
                          ",\"icon\":\"mdi:phone-ring\"" +
                          ",\"value_template\":\"{{ 'ON' if value_json.ringing else 'OFF' }}\"" +
                          device + "}";
    return {{"homeassistant/sensor/" + id + "/last_caller/config", caller, true},
            {"homeassistant/binary_sensor/" + id + "/ringing/config", ringing, true}};
}

// Body of the sender thread. Each round picks a small batch under `lock`, publishes it unlocked,
// then takes the lock again to book the results, so other threads can queue meanwhile.
void MqttPublisher::Send() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        // Without a connection pending work is no reason to wake, it just waits. A stop ends the
        // wait at once when disconnected; when connected, the loop first works off what is
        // pending.
        work.wait(hold, [this] {
            bool pending = resync || !queue.empty() || !statesToSend.empty();
            return (connected && pending) || (stopping && (!connected || !pending));
        });
        if (stopping && (!connected || (!resync && queue.empty() && statesToSend.empty()))) {
            return;
        }
        // What goes out next: after a (re)connection the status and every slot's discovery and
        // state, then the states that changed, then the events in their order.
        std::vector<Message> batch;
        bool event = false;
        if (resync) {
            // Cleared before the batch is published, so that a reconnection during the unlocked
            // part sets it again and is not missed.
            resync = false;
            discovered.clear();
            batch.push_back({statusTopic, "online", true});
            for (auto& entry : states) {
                statesToSend.insert(entry.first);
            }
        }
        // One slot per round. It is taken out of the set before sending, so a state that changes
        // during the publishing puts the slot back and goes out in a later round.
        if (!statesToSend.empty()) {
            int slot = *statesToSend.begin();
            statesToSend.erase(statesToSend.begin());
            // insert reports true only the first time a slot is seen since the last resync, so
            // discovery goes out once and ahead of the slot's state.
            if (discovered.insert(slot).second) {
                std::vector<Message> discovery = Discovery(slot);
                batch.insert(batch.end(), discovery.begin(), discovery.end());
            }
            batch.push_back({BoxTopic(slot) + "/state", states[slot], true});
        } else if (batch.empty() && !queue.empty()) {
            // An event travels alone in its batch, so the result below belongs to it and it can be
            // put back by itself.
            batch.push_back(queue.front());
            queue.pop_front();
            event = true;
        }
        hold.unlock();
        std::vector<int> results;
        for (const Message& message : batch) {
            results.push_back(Publish(message));
        }
        hold.lock();
        for (int result : results) {
            unacknowledged += result > 0 ? 1 : 0;
            lost += result < 0 ? 1 : 0;
        }
        bool unsent = !results.empty() && results.back() == 0;
        if (unsent && event) {
            // It goes to the front, since events queued meanwhile are newer.
            queue.push_front(batch.back());  // the connection went: it waits for the next one
        } else if (unsent) {
            // Status and states need not be put back: the next resync builds them again from
            // `states`.
            resync = true;
        }
        if (event && !unsent && tellBack) {
            // The count is unsigned, and events queued after the reconnection are sent here too,
            // so it must stop at zero.
            backlog -= backlog > 0 ? 1 : 0;
        }
        // An empty queue also ends the catching up: events dropped from a full queue never get
        // sent, so `backlog` alone might not reach zero.
        if (tellBack && (backlog == 0 || queue.empty()) && !unsent) {
            tellBack = false;
            std::string told = tellFirst ? "MQTT: connected to " + Where() + "; queued events sent"
                                         : "MQTT: " + Where() + " is back; queued events sent";
            bool problem = false;
            if (lost > lostTold) {
                // With `lost` at 12 and `lostTold` at 5, the user hears of 7.
                told += "; " + std::to_string(lost - lostTold) +
                        " events were lost while it was away (the queue holds " +
                        std::to_string(settings.queueLimit) + ")";
                lostTold = lost;
                problem = true;
            }
            hold.unlock();
            Report(problem, told);
            hold.lock();
        }
    }
}

void MqttPublisher::Connected() {
    bool tellNow = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = true;
        resync = true;
        toldAway = false;
        // With events waiting (or lost), the news comes once they are sent.
        tellNow = !everConnected && queue.empty() && lost == lostTold;
        // Every reconnection takes this way, even with nothing queued: the backlog is then 0 and
        // Send tells the news after its first batch that goes through.
        if (!tellNow) {
            backlog = queue.size();
            tellBack = true;
            tellFirst = !everConnected;
        }
        everConnected = true;
    }
    work.notify_all();
    if (tellNow) {
        Report(false, "MQTT: connected to " + Where());
    }
}

// Runs as a library callback, and is also called directly when the first attempt fails. It wakes
// `acknowledged` too, because StopMqttPublisher would otherwise wait out its time for answers that
// can no longer come.
void MqttPublisher::Disconnected() {
    bool tell = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
        // A disconnection during the stop is wanted and is no news.
        tell = !toldAway && !stopping;
        toldAway = true;
    }
    work.notify_all();
    acknowledged.notify_all();
    if (tell) {
        Report(true, "MQTT: no broker at " + Where() + "; events are queued (at most " +
                         std::to_string(settings.queueLimit) + ") and sent when it is back");
    }
}

MqttPublisher* StartMqttPublisher(const MqttSettings& settings, std::string* message) {
    std::call_once(g_libraryStarted, [] { mosquitto_lib_init(); });
    auto* publisher = new MqttPublisher;
    publisher->settings = settings;
    publisher->statusTopic = settings.target.prefix + "/" + settings.machine + "/status";
    // A broker drops the older of two clients with the same id, so the process id keeps two
    // monitors on one machine apart.
    std::string id = "linebox-" + IdPart(settings.machine) + "-" + std::to_string(getpid());
    // The last argument comes back as `self` in each callback, so the publisher must outlive the
    // client.
    publisher->client = mosquitto_new(id.c_str(), true, publisher);
    if (publisher->client == nullptr) {
        *message = "cannot make an MQTT client";
        delete publisher;
        return nullptr;
    }
    mosquitto* client = publisher->client;
    mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int rc) {
        auto* p = static_cast<MqttPublisher*>(self);
        if (rc == 0) {
            p->Connected();
        } else {
            p->Report(true, std::string("MQTT: ") + p->Where() +
                                " refused the connection: " + mosquitto_connack_string(rc));
        }
    });
    mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int) {
        auto* p = static_cast<MqttPublisher*>(self);
        {
            std::lock_guard<std::mutex> hold(p->lock);
            --p->unacknowledged;
        }
        p->acknowledged.notify_all();
    });
    mosquitto_disconnect_callback_set(client, [](mosquitto*, void* self, int) {
        static_cast<MqttPublisher*>(self)->Disconnected();
    });
    // The will is part of the connection request and so must be set before connecting. 7 is the
    // length of "offline"; the broker publishes it, retained, if the connection breaks without a
    // proper goodbye.
    mosquitto_will_set(client, publisher->statusTopic.c_str(), 7, "offline", kQos, true);
    mosquitto_reconnect_delay_set(client, 1, 8, true);
    if (settings.target.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (settings.caFile.empty()) {
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(client, settings.caFile.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            *message =
                "MQTT TLS with CA file \"" + settings.caFile + "\": " + mosquitto_strerror(rc);
            // The client goes first, because it holds a pointer to the publisher.
            mosquitto_destroy(client);
            delete publisher;
            return nullptr;
        }
    }
    int rc = mosquitto_connect_async(client, settings.target.host.c_str(), settings.target.port,
                                     kKeepAliveSeconds);
    // These two cannot be cured by waiting, so the start fails. Other errors are treated as a
    // broker that is away for now.
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM) {
        *message = "MQTT: cannot connect to " + publisher->Where() + ": " + mosquitto_strerror(rc);
        mosquitto_destroy(client);
        delete publisher;
        return nullptr;
    }
    bool firstFailed = rc != MOSQ_ERR_SUCCESS;
    if (firstFailed) {
        publisher->Disconnected();
    }
    rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        *message = std::string("MQTT: no network thread: ") + mosquitto_strerror(rc);
        mosquitto_destroy(client);
        delete publisher;
        return nullptr;
    }
    // Started after the last failing exit: deleting a publisher whose thread is still joinable
    // would end the program.
    publisher->sender = std::thread([publisher] { publisher->Send(); });
    if (firstFailed) {
        publisher->firstConnection = std::thread([publisher] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> hold(publisher->lock);
                    // Pauses two seconds between attempts, yet a stop wakes it at once. Queued
                    // events notify the same condition variable, and the predicate sends the
                    // thread back to waiting.
                    if (publisher->work.wait_for(hold, std::chrono::seconds(2),
                                                 [publisher] { return publisher->stopping; })) {
                        return;
                    }
                }
                if (mosquitto_reconnect_async(publisher->client) == MOSQ_ERR_SUCCESS) {
                    return;
                }
            }
        });
    }
    return publisher;
}

void MqttPublishEvent(MqttPublisher* publisher, int slot, const std::string& json) {
    std::string told;
    {
        std::lock_guard<std::mutex> hold(publisher->lock);
        if (publisher->queue.size() >= publisher->settings.queueLimit) {
            publisher->queue.pop_front();
            // Compares the count before this loss, so it is true only for the first loss since the
            // last report; a long outage does not bring a message for each dropped event.
            if (publisher->lost++ == publisher->lostTold) {
                told = "MQTT: the queue for " + publisher->Where() + " is full (" +
                       std::to_string(publisher->settings.queueLimit) +
                       " events); the oldest are dropped until the broker is back";
            }
        }
        publisher->queue.push_back({publisher->BoxTopic(slot) + "/event", json, false});
    }
    // notify_all, because the first-connection thread may wait on the same variable: a single
    // wake-up could go to it and leave the sender asleep.
    publisher->work.notify_all();
    if (!told.empty()) {
        publisher->Report(true, told);
    }
}

void MqttPublishState(MqttPublisher* publisher, int slot, const std::string& json) {
    {
        std::lock_guard<std::mutex> hold(publisher->lock);
        publisher->states[slot] = json;
        publisher->statesToSend.insert(slot);
    }
    publisher->work.notify_all();
}

// An event the sender is just handing over has left the queue and is not counted.
size_t MqttQueued(MqttPublisher* publisher) {
    std::lock_guard<std::mutex> hold(publisher->lock);
    return publisher->queue.size();
}

size_t MqttLost(MqttPublisher* publisher) {
    std::lock_guard<std::mutex> hold(publisher->lock);
    return publisher->lost;
}

// Frees the publisher at the end, so no other thread may still be using it when this is called.
void StopMqttPublisher(MqttPublisher* publisher) {
    if (publisher == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(publisher->lock);
        // Set under the lock, so that a thread between testing its condition and falling asleep
        // cannot miss it.
        publisher->stopping = true;
    }
    publisher->work.notify_all();
    // The sender ends once what is queued is handed over, or at once without a connection.
    publisher->sender.join();
    if (publisher->firstConnection.joinable()) {
        publisher->firstConnection.join();
    }
    bool online = false;
    {
        std::lock_guard<std::mutex> hold(publisher->lock);
        online = publisher->connected;
    }
    // A regular disconnect makes the broker discard the will, so "offline" has to be published
    // explicitly.
    if (online && publisher->Publish({publisher->statusTopic, "offline", true}) > 0) {
        std::lock_guard<std::mutex> hold(publisher->lock);
        ++publisher->unacknowledged;
    }
    size_t unsent = 0;
    {
        std::unique_lock<std::mutex> hold(publisher->lock);
        // The last messages reach the broker before the connection ends, unless it is gone.
        publisher->acknowledged.wait_for(hold, std::chrono::seconds(3), [publisher] {
            return publisher->unacknowledged <= 0 || !publisher->connected;
        });
        unsent = publisher->queue.size();
    }
    // The order matters: loop_stop without force waits for the network thread, which ends because
    // of the disconnect. Only then can no callback run any more, and client and publisher can go.
    mosquitto_disconnect(publisher->client);
    mosquitto_loop_stop(publisher->client, false);
    mosquitto_destroy(publisher->client);
    if (unsent > 0) {
        publisher->Report(true, "MQTT: " + std::to_string(unsent) + " events were never sent: " +
                                    publisher->Where() + " was not reachable");
    }
    delete publisher;
}
