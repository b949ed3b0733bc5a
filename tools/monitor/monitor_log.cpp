// SPDX-License-Identifier: MIT
#include "tools/monitor/monitor_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/monitor/call_events.h"
#include "tools/monitor/call_log.h"
#include "tools/monitor/call_log_query.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/live_server.h"

namespace {

struct MonitorLogRun {
    bool logOpen = false;
    CallLog log;
    std::string failure;  // the last write failure told, "" while writes succeed
    LiveServer* server = nullptr;
    std::string pageUrl;
    BoxState box;
};
MonitorLogRun g_run;

bool IsValue(int argc, char** argv, int i) {
    return i < argc && argv[i][0] != '\0' && std::strncmp(argv[i], "--", 2) != 0;
}

// "HOST:PORT" or "PORT".
bool ParseAddress(const std::string& text, std::string* host, int* port) {
    size_t colon = text.rfind(':');
    std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos) {
        *host = text.substr(0, colon);
    }
    char* end = nullptr;
    long value = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || value < 0 || value > 65535 || host->empty()) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

// A fresh random token of 32 hexadecimal digits.
std::string MakeToken() {
    unsigned char bytes[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        return "";
    }
    std::string token;
    for (unsigned char byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

}  // namespace

int ParseMonitorLogOption(int argc, char** argv, int* i, MonitorLogOptions* options) {
    std::string arg = argv[*i];
    if (arg == "--log") {
        options->log = true;
        if (IsValue(argc, argv, *i + 1)) {
            options->logPath = argv[++*i];
        }
        return 1;
    }
    if (arg == "--serve") {
        options->serve = true;
        options->log = true;
        if (IsValue(argc, argv, *i + 1)) {
            std::string address = argv[++*i];
            if (!ParseAddress(address, &options->host, &options->port)) {
                std::fprintf(stderr, "linebox-monitor: --serve wants ADDR:PORT or PORT, not %s\n",
                             address.c_str());
                return -1;
            }
        }
        return 1;
    }
    return 0;
}

const char* MonitorLogUsage() {
    return "[--log [FILE]] [--serve [ADDR:PORT]]";
}

int StartMonitorLog(const MonitorLogOptions& options, MonitorDial dial) {
    if (options.log) {
        std::string path = options.logPath.empty() ? DefaultCallLogPath() : options.logPath;
        std::string message;
        g_run.logOpen = OpenCallLog(path, &g_run.log, &message) == 1;
        if (g_run.logOpen) {
            std::fprintf(stderr, "linebox-monitor: call log %s\n", path.c_str());
        } else {
            std::fprintf(stderr, "linebox-monitor: %s; events are shown but not logged\n",
                         message.c_str());
        }
    }
    if (options.serve) {
        LiveServerSettings settings;
        settings.host = options.host;
        settings.port = options.port;
        settings.token = MakeToken();
        // A log that cannot be written (read-only, say) is still shown.
        settings.logPath = options.logPath.empty() ? DefaultCallLogPath() : options.logPath;
        settings.dial = dial;
        if (settings.token.empty()) {
            std::fprintf(stderr, "linebox-monitor: no random token for the page\n");
            return 0;
        }
        std::string message;
        g_run.server = StartLiveServer(settings, &message);
        if (g_run.server == nullptr) {
            std::fprintf(stderr, "linebox-monitor: live page: %s\n", message.c_str());
            return 0;
        }
        SetPageState(g_run.server, g_run.box);
        g_run.pageUrl = "http://" + options.host + ":" +
                        std::to_string(LiveServerPort(g_run.server)) + "/?token=" + settings.token;
    }
    return 1;
}

void MonitorLogEvent(int64_t timeMs, int slot, int code, int64_t value, const std::string& text,
                     const char* gloss) {
    int64_t callId = 0;
    if (g_run.logOpen) {
        LoggedEvent event{timeMs, slot, code, value, text};
        std::string message;
        if (WriteCallLogEvent(&g_run.log, event, &callId, &message) == 1) {
            if (!g_run.failure.empty()) {
                std::fprintf(stderr, "linebox-monitor: call log %s is written again\n",
                             g_run.log.path.c_str());
                g_run.failure.clear();
            }
        } else if (message != g_run.failure) {
            // Told once per kind of failure, not once per event.
            std::fprintf(stderr, "linebox-monitor: %s; events are shown but not logged\n",
                         message.c_str());
            g_run.failure = message;
        }
    }
    if (g_run.server == nullptr) {
        ApplyToBoxState(&g_run.box, code, timeMs, text);
        return;
    }
    bool carriesText = DirectionOfEvent(code) != CallDirection::kNone || code == 35 || code == 36;
    std::string json =
        "{\"time\":" + JsonString(IsoLocalTime(timeMs)) + ",\"time_ms\":" + std::to_string(timeMs) +
        ",\"slot\":" + std::to_string(slot) + ",\"code\":" + std::to_string(code) +
        ",\"event\":" + JsonString(gloss ? gloss : "") + ",\"value\":" + std::to_string(value);
    if (carriesText) {
        CallText split = SplitCallText(text);
        json += ",\"text\":" + JsonString(text) + ",\"date\":" + JsonString(split.boxDate) +
                ",\"number\":" + JsonString(split.number);
        if (DirectionOfEvent(code) != CallDirection::kNone) {
            json += CallerInfoJsonMembers(LookUpCaller(split.number));
        }
    }
    PublishToPages(g_run.server, "event", json + "}");
    if (ApplyToBoxState(&g_run.box, code, timeMs, text)) {
        SetPageState(g_run.server, g_run.box);
    }
    if (callId != 0) {
        std::string call = CallJsonFromLog(g_run.server, callId);
        if (!call.empty()) {
            PublishToPages(g_run.server, "call", call);
        }
    }
}

std::string DemoCallLogPath() {
    std::string path = DefaultCallLogPath();
    return path.substr(0, path.rfind('/') + 1) + "demo-calls.db";
}

std::string MonitorPageUrl() {
    return g_run.pageUrl;
}

bool WaitForMonitorPage(int ms) {
    return g_run.server == nullptr || WaitForPage(g_run.server, ms);
}

void EndWaitForMonitorPage() {
    if (g_run.server != nullptr) {
        ReleasePages(g_run.server);
    }
}

void StopMonitorLog() {
    StopLiveServer(g_run.server);
    g_run.server = nullptr;
    if (g_run.logOpen) {
        CloseCallLog(&g_run.log);
        g_run.logOpen = false;
    }
}
