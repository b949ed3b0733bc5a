// SPDX-License-Identifier: MIT
// The monitor's outputs to other programs, behind the few calls the monitor makes:
//   --ncid [ADDR:]PORT        serve NCID clients (default 127.0.0.1:3333)
//   --mqtt URL                publish to an MQTT broker: mqtt://HOST[:PORT][/PREFIX], mqtts://...
//   --mqtt-ca FILE            the CA certificates for mqtts://
//   --mqtt-no-discovery       no Home Assistant discovery messages
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CallerOutputOptions {
    bool ncid = false;
    std::string ncidHost = "127.0.0.1";
    int ncidPort = 3333;
    bool mqtt = false;
    std::string mqttUrl;
    std::string mqttCaFile;
    bool mqttDiscovery = true;
    std::string logPath;  // the call log NCID clients get at connect; "" for none
};

// Looks at argv[*i]. Returns 1 when it was one of the options above (with *i moved past its
// value), 0 when it is none of them, -1 when its value is bad (a message is written).
int ParseCallerOutputOption(int argc, char** argv, int* i, CallerOutputOptions* options);
const char* CallerOutputUsage();

// Tells the user something (problem false: a note); any thread.
using CallerOutputReport = std::function<void(bool problem, const std::string& text)>;

// Starts what the options ask for. Returns 0 with the reason told when one cannot start.
int StartCallerOutputs(const CallerOutputOptions& options, const CallerOutputReport& report);
// An event the host received, on the thread that pumps the library's messages; `text` is the
// event's text as ReadCallId gave it.
void CallerOutputsEvent(int64_t timeMs, int slot, int code, int64_t value, const std::string& text,
                        const char* gloss);
void StopCallerOutputs();
