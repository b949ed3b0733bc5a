// linebox-monitor: a host program that starts the library, pumps its messages and prints every
// event as a person reads it. It loads the library the way a host does (dlopen + dlsym, as a
// Windows host uses LoadLibrary + GetProcAddress). It first tries liblinebox.so, which drives
// real boxes; when no box shows up there, it loads liblinebox-sim.so instead, plugs a simulated
// box and plays a telephone session on it.
//
//   linebox-monitor [--json] [--sim | --real] [--stay] [--library PATH] [--sim-library PATH]
//                   [--log [FILE]] [--serve [ADDR:PORT]]
//
// Commands on standard input (one per line):
//   send INDEX [HEX BYTES...]   SendCmd by index, e.g. "send 0" or "send 27 12 34"
//   dial DIGITS                 the dial command (index 14) with a dial string
//   quit                        stop
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/event_names.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "tools/monitor/monitor_log.h"

namespace {

// The exports the monitor uses, resolved from whichever library it loaded.
struct LibraryCalls {
    void* module = nullptr;
    decltype(&InitQKUsb) initQKUsb = nullptr;
    decltype(&EndQKUsb) endQKUsb = nullptr;
    decltype(&SendCmd) sendCmd = nullptr;
    decltype(&ReadCallId) readCallId = nullptr;
    decltype(&FindUsbDvice) findUsbDvice = nullptr;
    decltype(&SetTraceLogCallback) setTraceLogCallback = nullptr;
    decltype(&LbCreateWindow) createWindow = nullptr;
    decltype(&LbDestroyWindow) destroyWindow = nullptr;
    decltype(&LbGetMessage) getMessage = nullptr;
    decltype(&LbPeekMessage) peekMessage = nullptr;
    decltype(&LbWaitMessage) waitMessage = nullptr;
    decltype(&LbDispatchMessage) dispatchMessage = nullptr;
    decltype(&LbPostMessage) postMessage = nullptr;
    decltype(&LbPostQuitMessage) postQuitMessage = nullptr;
    // Only in the simulated-box library.
    decltype(&LbSimPlugBox) simPlugBox = nullptr;
    decltype(&LbSimUnplug) simUnplug = nullptr;
    decltype(&LbSimFeedBytes) simFeedBytes = nullptr;
    decltype(&LbSimWaitReading) simWaitReading = nullptr;
    decltype(&LbSimWaitInputTaken) simWaitInputTaken = nullptr;
    decltype(&LbSimTakeOutput) simTakeOutput = nullptr;
    decltype(&LbSimWaitOutput) simWaitOutput = nullptr;
};

template <typename T>
bool Resolve(void* module, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(module, name));
    return *out != nullptr;
}

bool LoadLibraryCalls(const std::string& path, bool wantSim, LibraryCalls* calls) {
    LibraryCalls c;
    c.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (c.module == nullptr) {
        std::fprintf(stderr, "monitor: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    bool ok = Resolve(c.module, "InitQKUsb", &c.initQKUsb) &&
              Resolve(c.module, "EndQKUsb", &c.endQKUsb) &&
              Resolve(c.module, "SendCmd", &c.sendCmd) &&
              Resolve(c.module, "ReadCallId", &c.readCallId) &&
              Resolve(c.module, "FindUsbDvice", &c.findUsbDvice) &&
              Resolve(c.module, "SetTraceLogCallback", &c.setTraceLogCallback) &&
              Resolve(c.module, "LbCreateWindow", &c.createWindow) &&
              Resolve(c.module, "LbDestroyWindow", &c.destroyWindow) &&
              Resolve(c.module, "LbGetMessage", &c.getMessage) &&
              Resolve(c.module, "LbPeekMessage", &c.peekMessage) &&
              Resolve(c.module, "LbWaitMessage", &c.waitMessage) &&
              Resolve(c.module, "LbDispatchMessage", &c.dispatchMessage) &&
              Resolve(c.module, "LbPostMessage", &c.postMessage) &&
              Resolve(c.module, "LbPostQuitMessage", &c.postQuitMessage);
    if (ok && wantSim) {
        ok = Resolve(c.module, "LbSimPlugBox", &c.simPlugBox) &&
             Resolve(c.module, "LbSimUnplug", &c.simUnplug) &&
             Resolve(c.module, "LbSimFeedBytes", &c.simFeedBytes) &&
             Resolve(c.module, "LbSimWaitReading", &c.simWaitReading) &&
             Resolve(c.module, "LbSimWaitInputTaken", &c.simWaitInputTaken) &&
             Resolve(c.module, "LbSimTakeOutput", &c.simTakeOutput) &&
             Resolve(c.module, "LbSimWaitOutput", &c.simWaitOutput);
    }
    if (!ok) {
        std::fprintf(stderr, "monitor: %s lacks an export the monitor needs\n", path.c_str());
        dlclose(c.module);
        return false;
    }
    *calls = c;
    return true;
}

// ---- Printing --------------------------------------------------------------------------

struct Options {
    bool json = false;
    bool forceSim = false;
    bool forceReal = false;
    bool stay = false;
    std::string library;
    std::string simLibrary;
};

Options g_options;
LibraryCalls g_calls;
std::atomic<int> g_eventCount{0};
std::atomic<int> g_attachedCount{0};

// Host messages of the monitor's own window, besides the library's events.
constexpr uint32_t kMsgSessionDone = LB_WM_USER + 1;
constexpr uint32_t kMsgStdinClosed = LB_WM_USER + 2;
constexpr uint32_t kMsgQuit = LB_WM_USER + 3;
std::atomic<bool> g_sessionRunning{false};

std::string NowText() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, ts.tv_nsec / 1000000L);
    return text;
}

bool CarriesText(int code) {
    return code == 14 || code == 24 || code == 25 || code == 26 || code == 35 || code == 36;
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch > 0x7E) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", ch);
            out += escape;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

void PrintEvent(int code, intptr_t value) {
    int slot = (code == 1 || code == 2) ? static_cast<int>(value) : g_calls.findUsbDvice(0);
    const char* gloss = EventGloss(code);
    std::string text;
    if (CarriesText(code)) {
        unsigned char number[129] = {};
        int length = g_calls.readCallId(number);
        if (length > 0 && length <= 128) {
            text.assign(reinterpret_cast<const char*>(number), static_cast<size_t>(length));
        }
    }
    if (g_options.json) {
        std::printf("{\"time\":\"%s\",\"slot\":%d,\"code\":%d,\"event\":\"%s\",\"value\":%ld",
                    NowText().c_str(), slot, code, JsonEscape(gloss ? gloss : "").c_str(),
                    static_cast<long>(value));
        if (CarriesText(code)) {
            std::printf(",\"text\":\"%s\"", JsonEscape(text).c_str());
        }
        std::printf("}\n");
    } else {
        std::printf("%s  slot %-3d  event %3d  %-32s value %ld", NowText().c_str(), slot, code,
                    gloss ? gloss : "(unnamed)", static_cast<long>(value));
        if (CarriesText(code)) {
            std::printf("  number \"%s\"", text.c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

void Say(const char* format, const char* detail = "") {
    if (!g_options.json) {
        std::printf("-- ");
        std::printf(format, detail);
        std::printf("\n");
        std::fflush(stdout);
    }
}

// ---- Call log and live page (monitor_log.h) ----------------------------------------------

MonitorLogOptions g_logOptions;
bool g_logging = false;
std::atomic<int> g_simBox{0};
void PrintSendResult(const char* what, int result);

void LogEvent(int code, intptr_t value) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t timeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int slot = (code == 1 || code == 2) ? static_cast<int>(value) : g_calls.findUsbDvice(0);
    std::string text;
    if (CarriesText(code)) {
        unsigned char number[129] = {};
        int length = g_calls.readCallId(number);
        if (length > 0 && length <= 128) {
            text.assign(reinterpret_cast<const char*>(number), static_cast<size_t>(length));
        }
    }
    MonitorLogEvent(timeMs, slot, code, value, text, EventGloss(code));
}

// A dial from the live page: the dial command, and on the simulated box the reports it got.
int DialFromPage(const std::string& digits) {
    int result = g_calls.sendCmd(14, static_cast<unsigned char>(digits.size()),
                                 reinterpret_cast<const unsigned char*>(digits.data()));
    PrintSendResult(("dial " + digits + " (from the page)").c_str(), result);
    int box = g_simBox;
    if (result == 1 && box > 0 && g_calls.simWaitOutput(box, 1, 2000) >= 1) {
        LbSimOutputReport reports[8];
        int n = g_calls.simTakeOutput(box, reports, 8);
        for (int i = 0; i < n && !g_options.json; ++i) {
            std::string line = "-- box received report:";
            for (uint32_t k = 0; k < reports[i].length && k < LB_SIM_MAX_REPORT; ++k) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", reports[i].data[k]);
                line += hex;
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return result;
}

// ---- The host window ---------------------------------------------------------------------

intptr_t LINEBOX_CALL HostWindowProc(LbWindow, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        int code = static_cast<int>(wParam);
        if (code == 1) {
            ++g_attachedCount;
        }
        ++g_eventCount;
        PrintEvent(code, lParam);
        if (g_logging) {
            LogEvent(code, lParam);
        }
    } else if (message == kMsgSessionDone && !g_options.stay) {
        g_calls.postQuitMessage(0);
    } else if (message == kMsgStdinClosed && !g_sessionRunning && !g_options.stay) {
        // Without a session to play, the end of the commands ends the monitor.
        g_calls.postQuitMessage(0);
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

// ---- Commands from standard input --------------------------------------------------------

void PrintSendResult(const char* what, int result) {
    if (g_options.json) {
        std::printf("{\"time\":\"%s\",\"command\":\"%s\",\"result\":%d}\n", NowText().c_str(),
                    JsonEscape(what).c_str(), result);
    } else {
        std::printf("-- %s -> %s\n", what, result == 1 ? "sent" : "not sent");
    }
    std::fflush(stdout);
}

void RunCommand(const std::string& line) {
    char verb[16] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%15s %n", verb, &consumed) != 1) {
        return;
    }
    std::string rest = line.substr(static_cast<size_t>(consumed));
    if (std::strcmp(verb, "dial") == 0) {
        if (rest.size() > 255) {
            rest.resize(255);
        }
        int result = g_calls.sendCmd(14, static_cast<unsigned char>(rest.size()),
                                     reinterpret_cast<const unsigned char*>(rest.data()));
        PrintSendResult(line.c_str(), result);
    } else if (std::strcmp(verb, "send") == 0) {
        const char* p = rest.c_str();
        char* end = nullptr;
        long index = std::strtol(p, &end, 10);
        if (end == p || index < 0 || index > 255) {
            Say("usage: send INDEX [HEX BYTES...]");
            return;
        }
        std::vector<unsigned char> payload;
        p = end;
        for (;;) {
            long byte = std::strtol(p, &end, 16);
            if (end == p) {
                break;
            }
            payload.push_back(static_cast<unsigned char>(byte & 0xFF));
            p = end;
        }
        if (payload.size() > 255) {
            payload.resize(255);
        }
        int result = g_calls.sendCmd(static_cast<unsigned char>(index),
                                     static_cast<unsigned char>(payload.size()), payload.data());
        PrintSendResult(line.c_str(), result);
    } else {
        Say("unknown command: %s (send, dial, quit)", verb);
    }
}

void ReadCommands(LbWindow window) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line == "quit") {
            g_calls.postMessage(window, kMsgQuit, 0, 0);
            return;
        }
        RunCommand(line);
    }
    g_calls.postMessage(window, kMsgStdinClosed, 0, 0);
}

// ---- The simulated session ---------------------------------------------------------------

unsigned char Bcd(int value) {
    return static_cast<unsigned char>(((value / 10) << 4) | (value % 10));
}

// Feeds one frame as the box sends it: split into the model's input reports.
void Feed(int box, std::vector<unsigned char> frame) {
    g_calls.simFeedBytes(box, frame.data(), static_cast<int>(frame.size()), 0);
    g_calls.simWaitInputTaken(box, 2000);
}

void PlaySession(LbWindow window) {
    if (g_logOptions.serve) {
        Say("the session starts when the live page opens (at most 60 s from now)");
        if (!WaitForMonitorPage(60000)) {
            g_sessionRunning = false;  // quit before the page opened
            g_calls.postMessage(window, kMsgSessionDone, 0, 0);
            return;
        }
    }
    Say("no real box found: plugging a simulated box (model 1)");
    int box = g_calls.simPlugBox(1);
    g_simBox = box;
    if (box <= 0) {
        Say("could not plug a simulated box");
        g_sessionRunning = false;
        g_calls.postMessage(window, kMsgSessionDone, 0, 0);
        return;
    }
    g_calls.simWaitReading(box, 3000);
    usleep(300 * 1000);

    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    auto month = static_cast<unsigned char>(local.tm_mon + 1);
    auto day = static_cast<unsigned char>(local.tm_mday);
    auto hour = static_cast<unsigned char>(local.tm_hour);
    auto minute = static_cast<unsigned char>(local.tm_min);

    Say("the line rings");
    Feed(box, {0xFF, 0x01, 0xE5});
    usleep(400 * 1000);
    Feed(box, {0xFF, 0x01, 0xE5});
    Say("caller ID arrives: 13800555");
    Feed(box, {0xFF, 0x0B, 0xD1, 0x00, Bcd(16), month, day, hour, minute, 0x13, 0x80, 0x05, 0x55});
    usleep(300 * 1000);
    Say("the handset is lifted");
    Feed(box, {0xFF, 0x01, 0xE7});
    Say("the caller keys 4 2 #");
    Feed(box, {0xFF, 0x02, 0xD8, 0x04});
    Feed(box, {0xFF, 0x02, 0xD8, 0x02});
    Feed(box, {0xFF, 0x02, 0xD8, 0x0B});
    usleep(300 * 1000);
    Say("the handset is put down");
    Feed(box, {0xFF, 0x01, 0xE8});

    Say("the host dials 10086 (SendCmd index 14)");
    const char dial[] = "10086";
    int sent = g_calls.sendCmd(14, 5, reinterpret_cast<const unsigned char*>(dial));
    PrintSendResult("dial 10086", sent);
    if (g_calls.simWaitOutput(box, 2, 2000) >= 1) {
        LbSimOutputReport reports[8];
        int n = g_calls.simTakeOutput(box, reports, 8);
        for (int i = 0; i < n && !g_options.json; ++i) {
            std::printf("-- box received report:");
            for (uint32_t k = 0; k < reports[i].length && k < LB_SIM_MAX_REPORT; ++k) {
                std::printf(" %02X", reports[i].data[k]);
            }
            std::printf("\n");
        }
    }
    Feed(box, {0xFF, 0x01, 0xD3});

    Say("the box uploads its call records");
    // Time stamps are plain values (09:15); the numbers packed digits, high nibble first.
    Feed(box, {0xFF, 0x0B, 0xD4, 0x00, Bcd(16), month, day, 9, 15, 0x13, 0x91, 0x23, 0x45});
    Feed(box, {0xFF, 0x0B, 0xD5, 0x00, Bcd(16), month, day, 10, 2, 0x02, 0x18, 0x88, 0x77});
    // A dialled number: 10086, closed by an F nibble, in a frame of length byte 16.
    Feed(box, {0xFF, 0x10, 0xD6, month, day, 11, 30, 0x10, 0x08, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0});
    Feed(box, {0xFF, 0x01, 0xD7});
    usleep(300 * 1000);

    if (!g_options.stay) {
        Say("the box is unplugged");
        g_simBox = 0;
        g_calls.simUnplug(box);
        usleep(600 * 1000);
    }
    g_sessionRunning = false;
    g_calls.postMessage(window, kMsgSessionDone, 0, 0);
}

// ---- Start and run -----------------------------------------------------------------------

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
    return name;
}

LbWindow g_window = nullptr;
sigset_t g_signals;

// Ctrl-C and SIGTERM arrive here, on a thread of their own, and become a quit message.
void WaitForSignals(sigset_t signals, LbWindow window) {
    int which = 0;
    if (sigwait(&signals, &which) == 0) {
        g_calls.postMessage(window, kMsgQuit, 0, 0);
    }
}

// Starts the library from `path`. Returns 1 when started, with the host window made.
int Start(const std::string& path, bool sim) {
    if (!LoadLibraryCalls(path, sim, &g_calls)) {
        return 0;
    }
    g_window = g_calls.createWindow(HostWindowProc, nullptr);
    if (g_window == nullptr) {
        std::fprintf(stderr, "monitor: cannot make a host window\n");
        return 0;
    }
    int started = g_calls.initQKUsb(0, g_window);
    if (started != 1) {
        std::fprintf(stderr, "monitor: InitQKUsb returned %d%s\n", started,
                     started == -1 ? " (another program holds the library)" : "");
        g_calls.destroyWindow(g_window);
        return 0;
    }
    return 1;
}

void Stop() {
    g_calls.endQKUsb();
    g_calls.destroyWindow(g_window);
    g_window = nullptr;
}

int ParseOptions(int argc, char** argv) {
    g_options.library = BesideExecutable("liblinebox.so");
    g_options.simLibrary = BesideExecutable("liblinebox-sim.so");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            g_options.json = true;
        } else if (arg == "--sim") {
            g_options.forceSim = true;
        } else if (arg == "--real") {
            g_options.forceReal = true;
        } else if (arg == "--stay") {
            g_options.stay = true;
        } else if (arg == "--library" && i + 1 < argc) {
            g_options.library = argv[++i];
        } else if (arg == "--sim-library" && i + 1 < argc) {
            g_options.simLibrary = argv[++i];
        } else if (int taken = ParseMonitorLogOption(argc, argv, &i, &g_logOptions)) {
            if (taken < 0) {
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--json] [--sim | --real] [--stay] [--library PATH] "
                         "[--sim-library PATH] %s\n",
                         argv[0], MonitorLogUsage());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int bad = ParseOptions(argc, argv)) {
        return bad;
    }
    // Blocked before the library starts its threads, so that only the waiting thread sees them.
    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGINT);
    sigaddset(&g_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
    if (g_logOptions.log && !StartMonitorLog(g_logOptions, DialFromPage)) {
        return 1;
    }
    g_logging = g_logOptions.log;
    bool sim = g_options.forceSim;
    if (!sim) {
        if (!Start(g_options.library, false)) {
            if (g_options.forceReal) {
                return 1;
            }
            sim = true;
        } else {
            // The first detection runs about 200 ms after the start.
            PumpFor(600);
            if (g_attachedCount == 0 && !g_options.forceReal) {
                Say("no box on this machine");
                Stop();
                dlclose(g_calls.module);
                sim = true;
            }
        }
    }
    if (sim && !Start(g_options.simLibrary, true)) {
        return 1;
    }

    std::thread(WaitForSignals, g_signals, g_window).detach();

    std::thread session;
    if (sim) {
        g_sessionRunning = true;
        session = std::thread(PlaySession, g_window);
    }
    // Commands are read on a thread of their own; the pump stays on this one, which owns the
    // library's watch window.
    std::thread commands(ReadCommands, g_window);
    commands.detach();

    LbMessage message;
    while (g_calls.getMessage(&message) == 1) {
        g_calls.dispatchMessage(&message);
    }
    EndWaitForMonitorPage();
    if (session.joinable()) {
        session.join();
    }
    StopMonitorLog();
    Say("stopping the library");
    Stop();
    Say("%s", (std::to_string(g_eventCount.load()) + " events").c_str());
    // The command thread may still sit in fgets; leave without unloading under it.
    std::fflush(stdout);
    _exit(0);
}
