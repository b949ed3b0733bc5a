#include "tools/monitor/mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tools/monitor/call_log_query.h"

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;

struct Message {
    std::string topic;
    std::string payload;
};

// A topic level or an id Home Assistant takes: letters, digits, '_' and '-' only.
std::string IdPart(const std::string& text) {
    std::string out;
    for (char ch : text) {
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                     (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        out += plain ? ch : '_';
    }
    return out;
}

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
        while (!parsed.prefix.empty() && parsed.prefix.back() == '/') {
            parsed.prefix.pop_back();
        }
        if (parsed.prefix.empty() || parsed.prefix.find_first_of("+#") != std::string::npos) {
            *message = "the MQTT topic prefix must be a topic without + or #: " + url;
            return false;
        }
    }
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string portText = authority.substr(colon + 1);
        char* end = nullptr;
        long port = std::strtol(portText.c_str(), &end, 10);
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
    return out.empty() ? "linebox" : out;
}

std::string MqttBoxTopic(const MqttTarget& target, const std::string& machine, int slot) {
    return target.prefix + "/" + machine + "/" + std::to_string(slot);
}

struct MqttPublisher {
    MqttSettings settings;
    mosquitto* client = nullptr;
    std::string statusTopic;
    std::mutex lock;  // guards what follows
    bool connected = false;
    bool everConnected = false;
    bool toldAway = false;
    std::deque<Message> queue;
    std::map<int, std::string> states;  // the newest state of each slot seen
    size_t lost = 0;
    size_t lostTold = 0;
    // libmosquitto's network thread retries a connection that was lost, not a first one that
    // failed: until one is made, this thread asks again.
    std::thread firstConnection;
    std::condition_variable stopped;
    // Messages handed to the library that the broker has not acknowledged yet.
    int unacknowledged = 0;
    std::condition_variable acknowledged;

    bool stopping = false;

    void Report(bool problem, const std::string& text) {
        if (settings.report) {
            settings.report(problem, text);
        }
    }
    std::string Where() const {
        return std::string(settings.target.tls ? "mqtts://" : "mqtt://") + settings.target.host +
               ":" + std::to_string(settings.target.port);
    }
    // Hands a message to the library; false when it cannot take it now. With `lock` held.
    bool Send(const Message& message, bool retain) {
        if (!connected) {
            return false;
        }
        int rc = mosquitto_publish(client, nullptr, message.topic.c_str(),
                                   static_cast<int>(message.payload.size()), message.payload.data(),
                                   kQos, retain);
        if (rc == MOSQ_ERR_SUCCESS) {
            ++unacknowledged;
            return true;
        }
        if (rc != MOSQ_ERR_NO_CONN) {
            // A message the library refuses for itself (too large, no memory) would stop the
            // queue behind it for ever: it is counted as lost instead.
            ++lost;
            return true;
        }
        return false;
    }
    void SendDiscovery(int slot);
    void SendState(int slot) {
        Send({MqttBoxTopic(settings.target, settings.machine, slot) + "/state", states[slot]},
             true);
    }
    void Connected();
    void Disconnected();
};

void MqttPublisher::SendDiscovery(int slot) {
    if (!settings.discovery) {
        return;
    }
    std::string box = MqttBoxTopic(settings.target, settings.machine, slot);
    std::string id = "linebox_" + IdPart(settings.machine) + "_" + std::to_string(slot);
    std::string device =
        ",\"device\":{\"identifiers\":[" + JsonString(id) + "],\"name\":" +
        JsonString("linebox " + settings.machine + " slot " + std::to_string(slot)) +
        ",\"manufacturer\":\"linebox\",\"model\":\"telephone-line box\"}" +
        ",\"availability_topic\":" + JsonString(statusTopic) +
        ",\"state_topic\":" + JsonString(box + "/state");
    std::string caller =
        "{\"name\":\"Last caller\",\"unique_id\":" + JsonString(id + "_last_caller") +
        ",\"icon\":\"mdi:phone-incoming\"" +
        ",\"value_template\":\"{{ value_json.last_caller.name if value_json.last_caller.name "
        "else value_json.last_caller.formatted }}\"" +
        ",\"json_attributes_topic\":" + JsonString(box + "/state") +
        ",\"json_attributes_template\":\"{{ value_json.last_caller | tojson }}\"" + device + "}";
    std::string ringing = "{\"name\":\"Ringing\",\"unique_id\":" + JsonString(id + "_ringing") +
                          ",\"icon\":\"mdi:phone-ring\"" +
                          ",\"value_template\":\"{{ 'ON' if value_json.ringing else 'OFF' }}\"" +
                          device + "}";
    Send({"homeassistant/sensor/" + id + "/last_caller/config", caller}, true);
    Send({"homeassistant/binary_sensor/" + id + "/ringing/config", ringing}, true);
}

void MqttPublisher::Connected() {
    std::string told;
    bool problem = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = true;
        Send({statusTopic, "online"}, true);
        for (auto& entry : states) {
            SendDiscovery(entry.first);
            SendState(entry.first);
        }
        size_t sent = 0;
        while (!queue.empty() && Send(queue.front(), false)) {
            queue.pop_front();
            ++sent;
        }
        if (!everConnected) {
            told = "MQTT: connected to " + Where();
        } else {
            told = "MQTT: " + Where() + " is back; " + std::to_string(sent) + " queued events sent";
        }
        if (lost > lostTold) {
            told += "; " + std::to_string(lost - lostTold) +
                    " events were lost while it was away (the queue holds " +
                    std::to_string(settings.queueLimit) + ")";
            lostTold = lost;
            problem = true;
        }
        everConnected = true;
        toldAway = false;
    }
    Report(problem, told);
}

void MqttPublisher::Disconnected() {
    bool tell = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
        tell = !toldAway && !stopping;
        toldAway = true;
    }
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
    std::string id = "linebox-" + IdPart(settings.machine) + "-" + std::to_string(getpid());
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
        std::lock_guard<std::mutex> hold(p->lock);
        --p->unacknowledged;
        p->acknowledged.notify_all();
    });
    mosquitto_disconnect_callback_set(client, [](mosquitto*, void* self, int) {
        static_cast<MqttPublisher*>(self)->Disconnected();
    });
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
            mosquitto_destroy(client);
            delete publisher;
            return nullptr;
        }
    }
    int rc = mosquitto_connect_async(client, settings.target.host.c_str(), settings.target.port,
                                     kKeepAliveSeconds);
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
    if (firstFailed) {
        publisher->firstConnection = std::thread([publisher] {
            std::unique_lock<std::mutex> hold(publisher->lock);
            while (!publisher->stopping &&
                   mosquitto_reconnect_async(publisher->client) != MOSQ_ERR_SUCCESS) {
                publisher->stopped.wait_for(hold, std::chrono::seconds(2));
            }
        });
    }
    return publisher;
}

void MqttPublishEvent(MqttPublisher* publisher, int slot, const std::string& json) {
    Message message{
        MqttBoxTopic(publisher->settings.target, publisher->settings.machine, slot) + "/event",
        json};
    std::string told;
    {
        std::lock_guard<std::mutex> hold(publisher->lock);
        // Behind queued events, never before them: the order of events is kept.
        if (!publisher->queue.empty() || !publisher->Send(message, false)) {
            if (publisher->queue.size() >= publisher->settings.queueLimit) {
                publisher->queue.pop_front();
                if (publisher->lost++ == publisher->lostTold) {
                    told = "MQTT: the queue for " + publisher->Where() + " is full (" +
                           std::to_string(publisher->settings.queueLimit) +
                           " events); the oldest are dropped until the broker is back";
                }
            }
            publisher->queue.push_back(std::move(message));
        }
    }
    if (!told.empty()) {
        publisher->Report(true, told);
    }
}

void MqttPublishState(MqttPublisher* publisher, int slot, const std::string& json) {
    std::lock_guard<std::mutex> hold(publisher->lock);
    bool first = publisher->states.find(slot) == publisher->states.end();
    publisher->states[slot] = json;
    if (first) {
        publisher->SendDiscovery(slot);
    }
    publisher->SendState(slot);
}

size_t MqttQueued(MqttPublisher* publisher) {
    std::lock_guard<std::mutex> hold(publisher->lock);
    return publisher->queue.size();
}

size_t MqttLost(MqttPublisher* publisher) {
    std::lock_guard<std::mutex> hold(publisher->lock);
    return publisher->lost;
}

void StopMqttPublisher(MqttPublisher* publisher) {
    if (publisher == nullptr) {
        return;
    }
    size_t unsent = 0;
    {
        std::unique_lock<std::mutex> hold(publisher->lock);
        publisher->stopping = true;
        publisher->Send({publisher->statusTopic, "offline"}, true);
        // The last events reach the broker before the connection ends, unless it is gone.
        publisher->acknowledged.wait_for(hold, std::chrono::seconds(3), [publisher] {
            return publisher->unacknowledged <= 0 || !publisher->connected;
        });
        unsent = publisher->queue.size();
    }
    publisher->stopped.notify_all();
    if (publisher->firstConnection.joinable()) {
        publisher->firstConnection.join();
    }
    mosquitto_disconnect(publisher->client);
    mosquitto_loop_stop(publisher->client, false);
    mosquitto_destroy(publisher->client);
    if (unsent > 0) {
        publisher->Report(true, "MQTT: " + std::to_string(unsent) + " events were never sent: " +
                                    publisher->Where() + " was not reachable");
    }
    delete publisher;
}
