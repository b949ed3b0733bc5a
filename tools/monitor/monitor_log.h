// SPDX-License-Identifier: MIT
// The monitor's call log and live page, behind the few calls the monitor makes:
//   --log [FILE]          keep the call log (default $XDG_DATA_HOME/linebox/calls.db)
//   --serve [ADDR:PORT]   serve the live page (default 127.0.0.1:17803); implies --log
#pragma once

#include <cstdint>
#include <string>

constexpr int kDefaultPagePort = 17803;

struct MonitorLogOptions {
    bool log = false;
    std::string logPath;  // "" for the default place
    bool serve = false;
    std::string host = "127.0.0.1";
    int port = kDefaultPagePort;
};

// Looks at argv[*i]. Returns 1 when it was --log or --serve (with *i moved past an optional
// value), 0 when it is none of these, -1 when its value is bad (a message is written).
int ParseMonitorLogOption(int argc, char** argv, int* i, MonitorLogOptions* options);
const char* MonitorLogUsage();

// Sends the dial command; returns SendCmd's result.
using MonitorDial = int (*)(const std::string& digits);

// Opens the log and starts the page as the options ask. A log that cannot be had is reported
// and the monitor goes on without it; returns 0 only when the page cannot be served.
int StartMonitorLog(const MonitorLogOptions& options, MonitorDial dial);
// The page's address with its token ("http://HOST:PORT/?token=..."), "" when not served.
std::string MonitorPageUrl();
// The demo's own log, beside the default one: a simulated session never writes the user's.
std::string DemoCallLogPath();
// An event the host received, on the thread that pumps the library's messages.
void MonitorLogEvent(int64_t timeMs, int slot, int code, int64_t value, const std::string& text,
                     const char* gloss);
// With the page served: waits until a page has connected, at most `ms`. Returns false when the
// monitor is quitting, true otherwise (also without the page).
bool WaitForMonitorPage(int ms);
// Ends that wait at once (the monitor is quitting); call before joining the waiting thread.
void EndWaitForMonitorPage();
void StopMonitorLog();
