// SPDX-License-Identifier: MIT
// Publishing the monitor's events to an MQTT broker (libmosquitto), so that displays and home
// automation elsewhere see every call, and monitors on several machines share one broker:
//   PREFIX/MACHINE/SLOT/event   each event as one JSON object
//   PREFIX/MACHINE/SLOT/state   the box's state and the last caller, retained
//   PREFIX/MACHINE/status       "online" while the monitor runs, "offline" (the broker's will)
// and Home Assistant's discovery messages (homeassistant/...), so that the last caller and the
// ringing show there without configuration.
//
// Publishing never blocks the caller. While the broker is away, events wait in a bounded queue
// and go out when it is back; what the queue could not hold is counted and reported.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct MqttTarget {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string prefix = "linebox";
};

// mqtt://HOST[:PORT][/PREFIX] or mqtts://... (port 1883, 8883 for mqtts; prefix "linebox").
// False with `message` set when the URL is none of these.
bool ParseMqttUrl(const std::string& url, MqttTarget* target, std::string* message);

// The name of this machine as a topic level: its host name, with '/', '+', '#' and blanks made
// '-'.
std::string MqttMachineName(const std::string& hostName);
// PREFIX/MACHINE/SLOT
std::string MqttBoxTopic(const MqttTarget& target, const std::string& machine, int slot);

struct MqttSettings {
    MqttTarget target;
    std::string caFile;        // for mqtts; "" uses the system's certificates
    bool discovery = true;     // Home Assistant's discovery messages
    std::string machine;       // MqttMachineName of this host
    size_t queueLimit = 1000;  // events kept while the broker is away
    // Tells the user of the broker's coming and going (problem false when it is good news) and
    // of events lost; any thread.
    std::function<void(bool problem, const std::string& text)> report;
};

struct MqttPublisher;

// Starts the connection (a broker that is down now is tried again every few seconds). Null with
// `message` set only when the settings cannot work (a CA file that cannot be read, ...).
MqttPublisher* StartMqttPublisher(const MqttSettings& settings, std::string* message);
// One event of `slot` as JSON; any thread, never blocks.
void MqttPublishEvent(MqttPublisher* publisher, int slot, const std::string& json);
// The state of `slot` as JSON, retained; the newest is kept and sent again after a reconnect.
void MqttPublishState(MqttPublisher* publisher, int slot, const std::string& json);
// Events waiting for the broker, and events lost to a full queue so far.
size_t MqttQueued(MqttPublisher* publisher);
size_t MqttLost(MqttPublisher* publisher);
// Says "offline", disconnects and reports events that were never sent; null is allowed.
void StopMqttPublisher(MqttPublisher* publisher);
