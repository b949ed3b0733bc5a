// SPDX-License-Identifier: MIT
#include "tools/monitor/caller_outputs.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "linebox.h"
#include "tools/monitor/call_events.h"
#include "tools/monitor/call_log.h"
#include "tools/monitor/call_log_query.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/mqtt_publisher.h"
#include "tools/monitor/ncid_lines.h"
#include "tools/monitor/ncid_server.h"

namespace {

// Calls of the log an NCID client gets when it connects: the newest, so that a long log keeps
// within a client's buffer.
constexpr int kNcidLogCalls = 500;

// A slot's state as the broker keeps it.
struct SlotState {
    // Worked on by ApplyToBoxState for each event and by WatchRinging when ringing lapses, both
    // with g_outputs.lock held.
    BoxState box;
    std::string lastCaller;  // JSON object, "null" before the first call
};

// The one set of running outputs. ncid and mqtt stay null while that output is off, and
// CallerOutputsEvent tests them to decide what to send. The slots map is filled only while MQTT is
// on, since NCID clients get call lines and no slot state.
struct Outputs {
    NcidServer* ncid = nullptr;
    MqttPublisher* mqtt = nullptr;
    std::string logPath;
    std::mutex lock;  // guards what follows
    std::map<int, SlotState> slots;
    // Ends the ringing in the broker's state once the rings stop, so that a call nobody answered
    // does not ring on there for ever.
    std::thread ringWatch;
    // Cuts short the one-second wait of WatchRinging, so that StopCallerOutputs need not sit it
    // out.
    std::condition_variable wake;
    bool stopping = false;
};
Outputs g_outputs;

// Milliseconds since the epoch by the wall clock. WatchRinging subtracts BoxState::lastRingMs from
// this, so the event times passed to CallerOutputsEvent must come from the same clock. The cast
// comes before the multiplication so that it is done in 64 bits; 12 s and 345678901 ns give 12345.
int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Tells whether argv[i] can serve as the optional value of the option before it. A missing or
// empty argument or one that starts with "--" does not count, so "--ncid --mqtt URL" leaves --ncid
// on its default address and --mqtt is still read as an option.
bool IsValue(int argc, char** argv, int i) {
    return i < argc && argv[i][0] != '\0' && std::strncmp(argv[i], "--", 2) != 0;
}

// The call log's lines for a client that connects, oldest first.
bool ReadNcidLog(std::vector<std::string>* lines) {
    // No log configured: false, with lines left untouched.
    if (g_outputs.logPath.empty()) {
        return false;
    }
    CallLogReader reader;
    std::string message;
    if (OpenCallLogReader(g_outputs.logPath, &reader, &message) != 1) {
        return false;
    }
    std::vector<CallRow> rows;
    CallSearch newest;
    // The limit goes into the search itself, so a long log is not loaded whole just to be cut
    // here.
    newest.limit = kNcidLogCalls;
    int64_t total = 0;
    bool ok = SearchCalls(&reader, newest, &rows, &total) == 1;
    // Closed before the result is looked at, so a failed search releases the reader too.
    CloseCallLogReader(&reader);
    if (!ok) {
        return false;
    }
    // The search is taken to give its newest row first; walking it backwards gives the client the
    // calls in the order they happened.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        // The caller is looked up when the client connects, not taken from the log row, so an old
        // call shows the name the lookup gives now.
        NcidCall call{row->startedMs, row->slot, row->number, LookUpCaller(row->number)};
        // A row holds its direction as text, hence the comparison with the name. Every direction
        // other than dialled goes out as an incoming log line.
        bool dialled = row->direction == CallDirectionName(CallDirection::kDialled);
        lines->push_back(NcidCallLine(dialled ? kNcidOutgoingLog : kNcidIncomingLog, call));
    }
    return true;
}

// The key as a one-character string: value 7 gives "7", and the star and hash codes give "*" and
// "#". Other event codes and values outside these give "", which EventJson takes as a reason to
// leave the "key" member out.
std::string DtmfKey(int code, int64_t value) {
    if (code != LB_EVT_OFFHOOK_DTMF && code != LB_EVT_PARALLEL_DIALLING) {
        return "";
    }
    if (value >= 0 && value <= 9) {
        return std::string(1, static_cast<char>('0' + value));
    }
    return value == LB_DTMF_STAR ? "*" : value == LB_DTMF_HASH ? "#" : "";
}

// The event as --json prints it, with who is calling beside the number.
std::string EventJson(int64_t timeMs, int slot, int code, int64_t value, const std::string& text,
                      const char* gloss, const CallText* call, const CallerInfo* caller) {
    // Builds the object piece by piece, with members that do not apply left out rather than set to
    // null. `caller` is read only when `call` is given, so the two must come together. A null
    // gloss becomes an empty string.
    std::string json = "{\"type\":\"event\",\"time\":" + JsonString(IsoLocalTime(timeMs)) +
                       ",\"slot\":" + std::to_string(slot) + ",\"code\":" + std::to_string(code) +
                       ",\"event\":" + JsonString(gloss ? gloss : "");
    std::string key = DtmfKey(code, value);
    if (!key.empty()) {
        json += ",\"key\":" + JsonString(key);
    }
    json += ",\"value\":" + std::to_string(value);
    if (LbEventCarriesText(code) != 0) {
        json += ",\"text\":" + JsonString(text);
    }
    // CallerInfoJsonMembers is appended straight after the number, so what it returns has to bring
    // its own leading comma.
    if (call != nullptr) {
        json += ",\"date\":" + JsonString(call->boxDate) +
                ",\"number\":" + JsonString(call->number) + CallerInfoJsonMembers(*caller);
    }
    return json + "}";
}

std::string StateJson(const SlotState& state) {
    return std::string("{\"attached\":") + (state.box.attached > 0 ? "true" : "false") +
           ",\"ringing\":" + (state.box.ringing ? "true" : "false") +
           ",\"off_hook\":" + (state.box.offHook ? "true" : "false") +
           ",\"last_caller\":" + (state.lastCaller.empty() ? "null" : state.lastCaller) + "}";
}

std::string HostName() {
    // The buffer is zeroed and its last byte is kept back from gethostname, so the name ends in a
    // null even when it fills the space.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

// Body of the ringWatch thread. It holds the lock except while it waits, and looks over all slots
// about once a second, so ringing ends up to roughly a second after kRingingLapseMs has passed. It
// uses g_outputs.mqtt without a test, so it may run only while the publisher exists.
void WatchRinging() {
    std::unique_lock<std::mutex> hold(g_outputs.lock);
    while (!g_outputs.stopping) {
        // The wait has no condition of its own: an early wake-up merely causes an extra look at
        // the slots, and the loop head tests stopping again.
        g_outputs.wake.wait_for(hold, std::chrono::seconds(1));
        int64_t now = NowMs();
        for (auto& entry : g_outputs.slots) {
            BoxState& box = entry.second.box;
            if (box.ringing && now - box.lastRingMs > kRingingLapseMs) {
                // Cleared before publishing, so that the state sent says "ringing":false and the
                // next pass does not send it again.
                box.ringing = false;
                MqttPublishState(g_outputs.mqtt, entry.first, StateJson(entry.second));
            }
        }
    }
}

}  // namespace

int ParseCallerOutputOption(int argc, char** argv, int* i, CallerOutputOptions* options) {
    std::string arg = argv[*i];
    if (arg == "--ncid") {
        options->ncid = true;
        if (IsValue(argc, argv, *i + 1)) {
            // Moving *i onto the value lets the caller's loop step over it; without a value *i
            // stays on the option, and host and port keep their defaults.
            std::string address = argv[++*i];
            if (!ParseNcidAddress(address, &options->ncidHost, &options->ncidPort)) {
                std::fprintf(stderr, "linebox-monitor: --ncid wants [ADDR:]PORT, not %s\n",
                             address.c_str());
                return -1;
            }
        }
        return 1;
    }
    if (arg == "--mqtt" || arg == "--mqtt-ca") {
        // The value is required here, so the next argument is taken whatever it looks like, even
        // one that starts with "--".
        if (*i + 1 >= argc) {
            std::fprintf(stderr, "linebox-monitor: %s needs a value\n", arg.c_str());
            return -1;
        }
        std::string value = argv[++*i];
        if (arg == "--mqtt") {
            MqttTarget target;
            std::string message;
            // Parsed here so that a bad URL is told while the options are read. The target is
            // dropped; StartCallerOutputs parses the stored URL again.
            if (!ParseMqttUrl(value, &target, &message)) {
                std::fprintf(stderr, "linebox-monitor: %s\n", message.c_str());
                return -1;
            }
            options->mqtt = true;
            options->mqttUrl = value;
        } else {
            // Only stores the file name. MQTT itself is turned on by --mqtt, and the two options
            // can come in either order.
            options->mqttCaFile = value;
        }
        return 1;
    }
    if (arg == "--mqtt-no-discovery") {
        options->mqttDiscovery = false;
        return 1;
    }
    return 0;
}

const char* CallerOutputUsage() {
    return "[--ncid [ADDR:]PORT] [--mqtt URL [--mqtt-ca FILE] [--mqtt-no-discovery]]";
}

// Starts NCID first, then MQTT, then the ring watch. The first failure ends the start, so a failed
// NCID server means MQTT is not tried. If MQTT fails, an NCID server already running stays in
// g_outputs.ncid until StopCallerOutputs.
int StartCallerOutputs(const CallerOutputOptions& options, const CallerOutputReport& report) {
    // Set before the NCID server starts, because ReadNcidLog, handed to that server, reads it.
    g_outputs.logPath = options.logPath;
    if (options.ncid) {
        NcidServerSettings settings;
        settings.host = options.ncidHost;
        settings.port = options.ncidPort;
        settings.readLog = ReadNcidLog;
        std::string message;
        g_outputs.ncid = StartNcidServer(settings, &message);
        if (g_outputs.ncid == nullptr) {
            report(true, "NCID: " + message);
            return 0;
        }
        // The port told to the user is the one the server reports, not the one in the options.
        report(false, "NCID clients are served on " + options.ncidHost + ":" +
                          std::to_string(NcidServerPort(g_outputs.ncid)));
    }
    if (options.mqtt) {
        MqttSettings settings;
        std::string message;
        // The result is not tested because ParseCallerOutputOption accepted the same URL with the
        // same parser. Code that fills the options another way must supply a URL that parses.
        ParseMqttUrl(options.mqttUrl, &settings.target, &message);
        settings.caFile = options.mqttCaFile;
        settings.discovery = options.mqttDiscovery;
        settings.machine = MqttMachineName(HostName());
        settings.report = report;
        g_outputs.mqtt = StartMqttPublisher(settings, &message);
        if (g_outputs.mqtt == nullptr) {
            report(true, message);
            return 0;
        }
        // Started last, once g_outputs.mqtt is set, since WatchRinging publishes through it.
        g_outputs.ringWatch = std::thread(WatchRinging);
    }
    return 1;
}

// Sends one event to both outputs. NCID gets a line only for events that are calls; MQTT gets
// every event and then, if the slot's state changed, the new state. The caller is looked up once
// and shared by both.
void CallerOutputsEvent(int64_t timeMs, int slot, int code, int64_t value, const std::string& text,
                        const char* gloss) {
    if (g_outputs.ncid == nullptr && g_outputs.mqtt == nullptr) {
        return;
    }
    CallDirection direction = DirectionOfEvent(code);
    CallText call;
    CallerInfo caller;
    // The text is split as a call only when the code stands for one. For other events call and
    // caller stay empty and are not put into the JSON.
    if (direction != CallDirection::kNone) {
        call = SplitCallText(text);
        caller = LookUpCaller(call.number);
    }
    if (g_outputs.ncid != nullptr && direction != CallDirection::kNone) {
        // A live call happens now; an upload happened when its box date stamp says.
        int64_t when =
            direction == CallDirection::kIncoming ? -1 : BoxDateToMs(call.boxDate, timeMs);
        // A negative time stands for "use the event's own time": set for a live call, and also
        // covering a box date for which BoxDateToMs gives a negative result.
        NcidCall line{when < 0 ? timeMs : when, slot, call.number, caller};
        std::string sent = NcidLineForEvent(code, line);
        // An empty line means the event has no NCID form, so nothing is broadcast.
        if (!sent.empty()) {
            NcidBroadcast(g_outputs.ncid, sent);
        }
    }
    if (g_outputs.mqtt == nullptr) {
        return;
    }
    // Boxes coming and going name their slot in the value.
    int boxSlot = (code == 1 || code == 2) ? static_cast<int>(value) : slot;
    // The event goes out before the state it leads to. For boxes coming and going, the slot in the
    // JSON is the one from the value, the same one it is published under.
    MqttPublishEvent(g_outputs.mqtt, boxSlot,
                     EventJson(timeMs, boxSlot, code, value, text, gloss,
                               direction != CallDirection::kNone ? &call : nullptr, &caller));
    // Held through publishing as well, so that a state from WatchRinging cannot slip in between
    // this change and its message.
    std::lock_guard<std::mutex> hold(g_outputs.lock);
    // Must be tested before the [] below, which inserts a missing slot and would make every slot
    // look known.
    bool first = g_outputs.slots.find(boxSlot) == g_outputs.slots.end();
    SlotState& state = g_outputs.slots[boxSlot];
    // ApplyToBoxState stands left of || so that it always runs; the other way round, a slot's
    // first event would be published without having been applied. A first event counts as a
    // change, so the broker gets a state for each slot as soon as it is heard of.
    bool changed = ApplyToBoxState(&state.box, code, timeMs, text) || first;
    // The newest caller is the live one; an uploaded call only stands in while none was seen.
    bool uploadedCall =
        direction == CallDirection::kMissed || direction == CallDirection::kAnswered;
    // For example, a missed call uploaded to a fresh slot becomes the last caller, a second upload
    // does not replace it, and the next incoming call does.
    if (direction == CallDirection::kIncoming || (uploadedCall && state.lastCaller.empty())) {
        state.lastCaller = "{\"time\":" + JsonString(IsoLocalTime(timeMs)) +
                           ",\"direction\":" + JsonString(CallDirectionName(direction)) +
                           ",\"number\":" + JsonString(call.number) +
                           CallerInfoJsonMembers(caller) + "}";
        changed = true;
    }
    if (changed) {
        MqttPublishState(g_outputs.mqtt, boxSlot, StateJson(state));
    }
}

// Takes things down in the reverse of their dependence: the ring watch ends before the publisher
// it uses is stopped.
void StopCallerOutputs() {
    {
        // The lock covers only the flag. WatchRinging needs it to come back from its wait, so
        // holding it through the join would hang both threads.
        std::lock_guard<std::mutex> hold(g_outputs.lock);
        g_outputs.stopping = true;
    }
    g_outputs.wake.notify_all();
    // Not joinable when MQTT was never started, and joining such a thread would throw.
    if (g_outputs.ringWatch.joinable()) {
        g_outputs.ringWatch.join();
    }
    StopNcidServer(g_outputs.ncid);
    g_outputs.ncid = nullptr;
    StopMqttPublisher(g_outputs.mqtt);
    g_outputs.mqtt = nullptr;
}
