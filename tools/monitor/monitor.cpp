// SPDX-License-Identifier: MIT
// linebox-monitor: a host program that starts the library, pumps its messages and prints every
// event as a person reads it. It first tries liblinebox.so, which drives real boxes; when no
// box shows up there, it loads liblinebox-sim.so instead, plugs a simulated box and plays a
// telephone session on it.
//
//   linebox-monitor [--json] [--sim | --real] [--stay] [--library PATH] [--sim-library PATH]
//                   [--sys-root DIR] [--dev-root DIR] [--log [FILE]] [--serve [ADDR:PORT]]
//                   [--contacts FILE]... [--region CC]
//                   [--ncid [ADDR:]PORT] [--mqtt URL [--mqtt-ca FILE] [--mqtt-no-discovery]]
//
// Options may come in any order. --stay keeps running after the session (the simulated box
// stays plugged) and takes commands on standard input (see monitor_commands.cpp). --sys-root
// and --dev-root move the search for boxes this user may not open (/sys and /dev). --contacts
// (vCard or CSV, repeatable) names the callers; --region is the home region numbers are read
// in (default: the locale's).
//
// Output: one line per event, command, note or error. Text mode prints errors on standard
// error; --json prints one JSON object per line on standard output, each with a "type" of
// "event", "command", "note" or "error" and an ISO 8601 "time" with the zone.
#include "tools/monitor/monitor.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "tools/monitor/call_log.h"
#include "tools/monitor/caller_outputs.h"
#include "tools/monitor/monitor_log.h"

Options g_options;
LibraryCalls g_calls;
std::atomic<LbWindow> g_window{nullptr};
std::atomic<int> g_simBox{0};

namespace {

constexpr const char* kUsage =
    "usage: linebox-monitor [--json] [--sim | --real] [--stay] [--library PATH] "
    "[--sim-library PATH] [--sys-root DIR] [--dev-root DIR] [--log [FILE]] [--serve [ADDR:PORT]] "
    "[--contacts FILE]... [--region CC] "
    "[--ncid [ADDR:]PORT] [--mqtt URL [--mqtt-ca FILE] [--mqtt-no-discovery]]";

std::atomic<int> g_eventCount{0};
std::atomic<int> g_attachedCount{0};
std::atomic<bool> g_sessionRunning{false};
bool g_stdinClosed = false;
bool g_commandsStarted = false;
MonitorLogOptions g_logOptions;
bool g_logging = false;
CallerOutputOptions g_outputOptions;
bool g_callerOutputs = false;

// Hands an event to the call log; runs in the window procedure, where ReadCallId gives this
// event's text.
void LogEvent(int code, intptr_t value) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t timeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int slot = (code == 1 || code == 2) ? static_cast<int>(value) : g_calls.findUsbDvice(0);
    std::string text;
    if (CarriesText(code)) {
        unsigned char number[LB_TEXT_CAPACITY] = {};
        int length = g_calls.readCallId(number);
        if (length > 0 && length <= LB_TEXT_CAPACITY) {
            text.assign(reinterpret_cast<const char*>(number), static_cast<size_t>(length));
        }
    }
    if (g_logging) {
        MonitorLogEvent(timeMs, slot, code, value, text, LbEventGloss(code));
    }
    CallerOutputsEvent(timeMs, slot, code, value, text, LbEventGloss(code));
}

void StartCommands() {
    if (!g_commandsStarted) {
        g_commandsStarted = true;
        // Commands are read on a thread of their own; the pump stays on this one, which owns
        // the library's watch window.
        std::thread(ReadCommands, g_window.load()).detach();
    }
}

intptr_t LINEBOX_CALL HostWindowProc(LbWindow, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        int code = static_cast<int>(wParam);
        if (code == 1) {
            ++g_attachedCount;
        }
        ++g_eventCount;
        PrintEvent(code, lParam);
        if (g_logging || g_callerOutputs) {
            LogEvent(code, lParam);
        }
    } else if (message == kMsgPrint) {
        PrintPosted(lParam);
    } else if (message == kMsgSessionDone) {
        g_sessionRunning = false;
        if (g_options.stay && !g_stdinClosed) {
            StartCommands();
        } else {
            g_calls.postQuitMessage(0);
        }
    } else if (message == kMsgStdinClosed) {
        // The end of the commands ends the monitor, once the session (if one plays) is over.
        g_stdinClosed = true;
        if (!g_sessionRunning) {
            g_calls.postQuitMessage(0);
        }
    } else if (message == kMsgQuit) {
        g_calls.postQuitMessage(0);
    }
    return 0;
}

// Pumps messages for `ms` milliseconds, sleeping between them.
void PumpFor(int ms) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        LbMessage message;
        while (g_calls.peekMessage(&message) == 1) {
            g_calls.dispatchMessage(&message);
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsed >= ms) {
            return;
        }
        g_calls.waitMessage(static_cast<uint32_t>(ms - elapsed));
    }
}

// Handles what is still queued, so that no line posted for printing is lost.
void DrainMessages() {
    LbMessage message;
    while (g_calls.peekMessage(&message) == 1) {
        if (message.message != LB_WM_QUIT) {
            g_calls.dispatchMessage(&message);
        }
    }
}

std::string BesideExecutable(const char* name) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return name;
    }
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    // The monitor sits in build/tools/monitor; the libraries in build/.
    std::string candidate = dir + "/../../" + name;
    if (access(candidate.c_str(), R_OK) == 0) {
        return candidate;
    }
    candidate = dir + "/" + name;
    if (access(candidate.c_str(), R_OK) == 0) {
        return candidate;
    }
    // Installed: the programs in PREFIX/bin, the libraries in PREFIX/<libdir>.
    candidate = dir + "/../" LINEBOX_MONITOR_LIBDIR "/" + name;
    if (access(candidate.c_str(), R_OK) == 0) {
        return candidate;
    }
    return name;
}

// Ctrl-C and SIGTERM arrive here, on a thread of their own, and become a quit message.
void WaitForSignals(sigset_t signals, LbWindow window) {
    int which = 0;
    if (sigwait(&signals, &which) == 0) {
        g_calls.postMessage(window, kMsgQuit, 0, 0);
    }
}

// Why the library refused to start, from its LbLastError (a library without it: the meaning
// of the result alone).
std::string StartCause(void* module) {
    auto lastError = reinterpret_cast<decltype(&LbLastError)>(dlsym(module, "LbLastError"));
    switch (lastError != nullptr ? lastError() : 0u) {
        case LB_START_NO_WINDOW:
            return "the host window is not a window";
        case LB_START_LIBRARY_THREAD:
            return "called on a thread of the library";
        case LB_START_NO_WATCH_WINDOW:
            return "the library's hidden window could not be made";
        case LB_START_NO_RESOURCES:
            return "the library's stop event could not be made";
        case LB_START_ALREADY_STARTED:
            return "this program runs the library already";
        case LB_START_CLAIMED:
            return "another program runs the library";
        case LB_START_CLAIM_FAILED:
            return "the claim could not be made (no private runtime folder)";
        default:
            return "no cause given";
    }
}

// Starts the library from `path`. Returns 1 when started, with the host window made.
int Start(const std::string& path, bool sim) {
    if (!LoadLibraryCalls(path, sim, &g_calls)) {
        return 0;
    }
    LbWindow window = g_calls.createWindow(HostWindowProc, nullptr);
    if (window == nullptr) {
        Error("cannot make a host window");
        return 0;
    }
    int started = g_calls.initQKUsb(0, window);
    if (started != 1) {
        Error("InitQKUsb returned " + std::to_string(started) + ": " + StartCause(g_calls.module));
        if (started == 0) {
            g_calls.endQKUsb();  // a refused start still holds the claim
        }
        g_calls.destroyWindow(window);
        return 0;
    }
    g_window = window;
    g_calls.setTraceLogCallback(nullptr, KeepSentFrame);
    return 1;
}

void Stop() {
    g_calls.endQKUsb();
    LbWindow window = g_window.exchange(nullptr);
    g_calls.destroyWindow(window);
}

// Tells of every box this user may not open, with the reason and the remedy.
int ReportUnopenableBoxes() {
    std::vector<UnopenableBox> boxes = FindUnopenableBoxes(g_options.sysRoot, g_options.devRoot);
    for (const UnopenableBox& box : boxes) {
        char id[16];
        std::snprintf(id, sizeof id, "%04X:%04X", box.vendor, box.product);
        Error(std::string("box ") + id + " at " + box.node + " cannot be opened: " + box.reason +
                  ". Install the udev rule 70-linebox.rules (into /etc/udev/rules.d), then "
                  "unplug and plug the box again",
              ",\"node\":\"" + JsonEscape(box.node) + "\",\"id\":\"" + id + "\",\"reason\":\"" +
                  JsonEscape(box.reason) + "\",\"remedy\":\"udev rule 70-linebox.rules\"");
    }
    return static_cast<int>(boxes.size());
}

// 0 when the options are good; else the exit status, with the error told.
int ParseOptions(int argc, char** argv) {
    g_options.library = BesideExecutable("liblinebox.so.1");
    g_options.simLibrary = BesideExecutable("liblinebox-sim.so.1");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            g_options.json = true;  // errors in the options are told in JSON too
        }
    }
    std::string bad;
    for (int i = 1; i < argc && bad.empty(); ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--json") {
        } else if (arg == "--sim") {
            g_options.forceSim = true;
        } else if (arg == "--real") {
            g_options.forceReal = true;
        } else if (arg == "--stay") {
            g_options.stay = true;
        } else if (arg == "--library" && hasValue) {
            g_options.library = argv[++i];
        } else if (arg == "--sim-library" && hasValue) {
            g_options.simLibrary = argv[++i];
        } else if (arg == "--sys-root" && hasValue) {
            g_options.sysRoot = argv[++i];
        } else if (arg == "--dev-root" && hasValue) {
            g_options.devRoot = argv[++i];
        } else if (arg == "--contacts" && hasValue) {
            g_options.contacts.push_back(argv[++i]);
        } else if (arg == "--region" && hasValue) {
            g_options.region = argv[++i];
        } else if (int taken = ParseMonitorLogOption(argc, argv, &i, &g_logOptions)) {
            if (taken < 0) {
                return 2;  // told by the parser
            }
        } else if (int taken = ParseCallerOutputOption(argc, argv, &i, &g_outputOptions)) {
            if (taken < 0) {
                return 2;  // told by the parser
            }
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s\n", kUsage);
            std::exit(0);
        } else {
            bad = (arg == "--library" || arg == "--sim-library" || arg == "--sys-root" ||
                   arg == "--dev-root" || arg == "--contacts" || arg == "--region")
                      ? arg + " needs a value"
                      : "unknown option \"" + arg + "\"";
        }
    }
    if (bad.empty() && g_options.forceSim && g_options.forceReal) {
        bad = "--sim and --real exclude each other";
    }
    if (!bad.empty()) {
        Error(bad + "; " + kUsage);
        return 2;
    }
    return 0;
}

}  // namespace

bool WaitForPageBeforeSession() {
    if (!g_logOptions.serve) {
        return true;
    }
    Note("the session starts when the live page opens (at most 60 s from now)");
    return WaitForMonitorPage(60000);
}

int main(int argc, char** argv) {
    if (int bad = ParseOptions(argc, argv)) {
        return bad;
    }
    if (int bad = SetUpCallers()) {
        return bad;
    }
    // Blocked before the library, the page's server and the outputs start their threads, so
    // that only the waiting thread sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    SetPrintingThread();
    if (g_options.forceSim && g_logOptions.logPath.empty()) {
        g_logOptions.logPath = DemoCallLogPath();  // the simulated calls stay out of the user's log
    }
    if (g_logOptions.log && !StartMonitorLog(g_logOptions, DialFromPage)) {
        return 1;
    }
    g_logging = g_logOptions.log;
    if (g_logging) {
        g_outputOptions.logPath =
            g_logOptions.logPath.empty() ? DefaultCallLogPath() : g_logOptions.logPath;
    }
    g_callerOutputs = g_outputOptions.ncid || g_outputOptions.mqtt;
    if (g_callerOutputs &&
        !StartCallerOutputs(g_outputOptions, [](bool problem, const std::string& text) {
            if (problem) {
                Error(text);
            } else {
                Note(text);
            }
        })) {
        return 1;
    }
    std::string page = MonitorPageUrl();
    if (!page.empty()) {
        if (g_options.json) {
            Note("live page (open it once; the browser keeps the token)",
                 ",\"url\":\"" + JsonEscape(page) + "\"");
        } else {
            std::fprintf(stderr,
                         "linebox-monitor: live page %s  (open it once; the browser keeps the "
                         "token)\n",
                         page.c_str());
        }
    }
    bool sim = g_options.forceSim;
    if (!sim) {
        int unopenable = ReportUnopenableBoxes();
        if (!Start(g_options.library, false)) {
            if (g_options.forceReal) {
                return 1;
            }
            sim = true;
        } else {
            // The first detection runs about 200 ms after the start.
            PumpFor(600);
            if (g_attachedCount == 0 && (g_options.forceReal || g_logOptions.log)) {
                // The user's own log gets no simulated calls: the monitor waits for a box.
                Note(std::string(unopenable > 0 ? "no box this user may open"
                                                : "no box on this machine") +
                     "; waiting for one" +
                     (g_logOptions.serve ? " (the page shows the call log)" : ""));
            } else if (g_attachedCount == 0) {
                Note(unopenable > 0 ? "no box this user may open" : "no box on this machine");
                Stop();
                dlclose(g_calls.module);
                g_calls = LibraryCalls();
                sim = true;
            }
        }
    }
    if (sim && !Start(g_options.simLibrary, true)) {
        return 1;
    }

    std::thread(WaitForSignals, signals, g_window.load()).detach();

    std::thread session;
    if (sim) {
        g_sessionRunning = true;
        session = std::thread(PlaySession, g_window.load());
        if (g_logOptions.serve) {
            StartCommands();  // a quit while the session waits for the page ends the monitor
        }
    } else {
        StartCommands();
    }

    LbMessage message;
    while (g_calls.getMessage(&message) == 1) {
        g_calls.dispatchMessage(&message);
    }
    EndWaitForMonitorPage();
    if (session.joinable()) {
        session.join();
    }
    DrainMessages();
    Note("stopping the library");
    Stop();
    StopCallerOutputs();
    StopMonitorLog();
    Note(std::to_string(g_eventCount.load()) + " events");
    FlushOutput();
    // The command thread may still sit in its read; leave without unloading under it.
    _exit(0);
}
