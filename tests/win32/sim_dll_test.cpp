// SPDX-License-Identifier: MIT
// linebox-sim.dll as a host uses it (run under Wine): loaded with LoadLibrary, called through
// GetProcAddress, with a real host window and message loop, while the simulated box of each
// model stands in for the device. The box's bytes go through the real decoder to the host
// window, and a command comes out as the model's output reports; plugging and unplugging reach
// the library's watch window as the system's device notices would.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_sim.h"
#include "tests/win32/check.h"
#include "tests/win32/child_process.h"
#include "tests/win32/host_harness.h"

namespace {

// ---- The library as a host sees it ------------------------------------------------------

struct Library {
    HMODULE module = nullptr;
    decltype(&InitQKUsb) initQKUsb = nullptr;
    decltype(&EndQKUsb) endQKUsb = nullptr;
    decltype(&SendCmd) sendCmd = nullptr;
    decltype(&SetDTMFDialTime) setDtmfDialTime = nullptr;
    decltype(&ReadCallId) readCallId = nullptr;
    decltype(&LbSimPlugBox) plugBox = nullptr;
    decltype(&LbSimUnplug) unplug = nullptr;
    decltype(&LbSimReset) reset = nullptr;
    decltype(&LbSimFeedBytes) feedBytes = nullptr;
    decltype(&LbSimWaitReading) waitReading = nullptr;
    decltype(&LbSimWaitOutput) waitOutput = nullptr;
    decltype(&LbSimTakeOutput) takeOutput = nullptr;
    decltype(&LbSimSetAckMode) setAckMode = nullptr;
};

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
    if (!ResolveExport(module, name, function)) {
        std::printf("linebox-sim.dll does not export %s\n", name);
        return false;
    }
    return true;
}

Library LoadLineboxSim() {
    Library library;
    HMODULE m = LoadLibraryA("linebox-sim.dll");
    if (m == nullptr) {
        return library;
    }
    bool all = Resolve(m, "InitQKUsb", &library.initQKUsb);
    all = Resolve(m, "EndQKUsb", &library.endQKUsb) && all;
    all = Resolve(m, "SendCmd", &library.sendCmd) && all;
    all = Resolve(m, "SetDTMFDialTime", &library.setDtmfDialTime) && all;
    all = Resolve(m, "ReadCallId", &library.readCallId) && all;
    all = Resolve(m, "LbSimPlugBox", &library.plugBox) && all;
    all = Resolve(m, "LbSimUnplug", &library.unplug) && all;
    all = Resolve(m, "LbSimReset", &library.reset) && all;
    all = Resolve(m, "LbSimFeedBytes", &library.feedBytes) && all;
    all = Resolve(m, "LbSimWaitReading", &library.waitReading) && all;
    all = Resolve(m, "LbSimWaitOutput", &library.waitOutput) && all;
    all = Resolve(m, "LbSimTakeOutput", &library.takeOutput) && all;
    all = Resolve(m, "LbSimSetAckMode", &library.setAckMode) && all;
    if (all) {
        library.module = m;
    }
    return library;
}

Library& LineboxSim() {
    static Library library = LoadLineboxSim();
    return library;
}

// ---- The host window --------------------------------------------------------------------

struct HostEvent {
    WPARAM code;
    LPARAM value;
    std::string number;  // event 14: ReadCallId inside the window procedure, as a host reads it
};
std::vector<HostEvent> g_hostEvents;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        HostEvent event{wParam, lParam, {}};
        if (wParam == LB_EVT_INCOMING_CALL) {
            unsigned char number[128] = {};
            int length = LineboxSim().readCallId(number);
            event.number.assign(reinterpret_cast<const char*>(number),
                                static_cast<size_t>(std::clamp(length, 0, 128)));
        }
        g_hostEvents.push_back(event);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeHostWindow() {
    return MakeHostWindow("lineboxSimDllTestHost", HostProc);
}

size_t CountOf(WPARAM code) {
    return static_cast<size_t>(
        std::count_if(g_hostEvents.begin(), g_hostEvents.end(),
                      [code](const HostEvent& e) { return e.code == code; }));
}

// Pumps until the host window holds `count` events of the code; the last of them, or null.
const HostEvent* PumpUntilEvents(WPARAM code, size_t count, uint32_t timeoutMs = 5000) {
    uint32_t start = GetTickCount();
    while (CountOf(code) < count && GetTickCount() - start < timeoutMs) {
        PumpOnce();
    }
    const HostEvent* last = nullptr;
    for (const HostEvent& event : g_hostEvents) {
        if (event.code == code) {
            last = &event;
        }
    }
    return CountOf(code) >= count ? last : nullptr;
}

using Bytes = std::vector<unsigned char>;
using Reports = std::vector<Bytes>;

std::string Hex(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (unsigned char byte : bytes) {
        std::snprintf(part, sizeof(part), "%s%02X", text.empty() ? "" : " ", byte);
        text += part;
    }
    return text;
}

std::string Hex(const Reports& reports) {
    std::string text;
    for (const Bytes& report : reports) {
        text += (text.empty() ? "[" : " | ") + Hex(report);
    }
    return text + "]";
}

// ---- What the box sends and receives ----------------------------------------------------

// Long-form caller ID: time stamp 12 25 14 30, then the number 13800555.
const Bytes kCallerIdFrame = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19,
                              0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55};
const std::string kCallerIdText = "1225143013800555";

// Status and pattern frames and the event each gives.
struct ValueFrame {
    const char* what;
    Bytes frame;
    WPARAM code;
    LPARAM value;
};
const ValueFrame kValueFrames[] = {
    {"ringing", {0xFF, 0x01, 0xE5}, LB_EVT_RINGING, 0},
    {"key", {0xFF, 0x02, 0xE1, 0x7D}, LB_EVT_KEY, 1},
    {"off-hook DTMF", {0xFF, 0x02, 0xD8, 0x07}, LB_EVT_OFFHOOK_DTMF, 7},
};

// SendCmd(14, 3, "12#") with dial time 100 is the frame FF 05 11 64 01 02 0B, cut into the
// model's output reports.
Reports DialReports(int model) {
    switch (model) {
        case 1:  // 00 n bytes..., filled with 02..08 by place
            return {{0x00, 0x07, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02, 0x0B}};
        case 2:  // 03 n bytes..., filled with 02..07 by place
            return {{0x03, 0x06, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02},
                    {0x03, 0x01, 0x0B, 0x03, 0x04, 0x05, 0x06, 0x07}};
        case 3:  // 00 80 b b b, filled with FF
            return {{0x00, 0x80, 0xFF, 0x05, 0x11},
                    {0x00, 0x80, 0x64, 0x01, 0x02},
                    {0x00, 0x80, 0x0B, 0xFF, 0xFF}};
        default:  // 04 n bytes..., filled with FF
            return {{0x04, 0x06, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02, 0xFF},
                    {0x04, 0x01, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    }
}

// One session with one box of the model: attach, a call's number and three value frames in,
// a dial out, removal.
void RunSessionWithBox(int model) {
    Library& library = LineboxSim();
    library.reset();
    g_hostEvents.clear();
    std::printf("  model %d:\n", model);

    int box = library.plugBox(model);
    CHECK(box > 0);
    if (box <= 0) {
        return;
    }
    if (model == 2) {
        // A real key-2 box acknowledges every report it takes, a little later.
        CHECK_EQ(1, library.setAckMode(box, LB_SIM_ACK_EACH, 2));
    }
    HWND host = MakeHostWindow();
    CHECK(host != nullptr);
    CHECK_EQ(1, library.initQKUsb(0, host));

    const HostEvent* inserted = PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1);
    CHECK(inserted != nullptr);
    LPARAM slot = inserted != nullptr ? inserted->value : -1;
    CHECK(slot >= 1);
    CHECK_EQ(1, library.waitReading(box, 5000));
    std::printf("    event 1 (box attached), slot %ld\n", static_cast<long>(slot));

    CHECK(library.feedBytes(box, kCallerIdFrame.data(), static_cast<int>(kCallerIdFrame.size()),
                            0) > 0);
    const HostEvent* call = PumpUntilEvents(LB_EVT_INCOMING_CALL, 1);
    CHECK(call != nullptr);
    if (call != nullptr) {
        CHECK_EQ(static_cast<int64_t>(kCallerIdText.size()), static_cast<int64_t>(call->value));
        CHECK_EQ(kCallerIdText, call->number);
        std::printf("    %s -> event 14, value %ld, ReadCallId \"%s\"\n",
                    Hex(kCallerIdFrame).c_str(), static_cast<long>(call->value),
                    call->number.c_str());
    }

    for (const ValueFrame& frame : kValueFrames) {
        CHECK(library.feedBytes(box, frame.frame.data(), static_cast<int>(frame.frame.size()), 0) >
              0);
        const HostEvent* got = PumpUntilEvents(frame.code, 1);
        CHECK(got != nullptr);
        if (got != nullptr) {
            CHECK_EQ(static_cast<int64_t>(frame.value), static_cast<int64_t>(got->value));
            std::printf("    %s (%s) -> event %lu, value %ld\n", Hex(frame.frame).c_str(),
                        frame.what, static_cast<unsigned long>(got->code),
                        static_cast<long>(got->value));
        }
    }
    // Every frame gave exactly its own event, in the order fed, and nothing unknown.
    Pump(100);
    std::vector<WPARAM> codes;
    for (const HostEvent& event : g_hostEvents) {
        codes.push_back(event.code);
    }
    CHECK(codes == (std::vector<WPARAM>{LB_EVT_DEVICE_INSERTED, LB_EVT_INCOMING_CALL,
                                        LB_EVT_RINGING, LB_EVT_KEY, LB_EVT_OFFHOOK_DTMF}));

    library.setDtmfDialTime(100);
    const unsigned char digits[] = {'1', '2', '#'};
    CHECK_EQ(1, library.sendCmd(14, 3, digits));
    Reports expected = DialReports(model);
    int wanted = static_cast<int>(expected.size());
    CHECK(library.waitOutput(box, wanted, 5000) >= wanted);
    LbSimOutputReport written[16];
    int taken = library.takeOutput(box, written, 16);
    Reports reports;
    for (int i = 0; i < taken; ++i) {
        CHECK_EQ(0u, written[i].result);
        uint32_t length = std::min<uint32_t>(written[i].length, LB_SIM_MAX_REPORT);
        reports.emplace_back(written[i].data, written[i].data + length);
    }
    if (reports != expected) {
        CheckFailed(__FILE__, __LINE__,
                    "dial reports: expected " + Hex(expected) + ", got " + Hex(reports));
    }
    std::printf("    SendCmd(14, 3, \"12#\") -> %s\n", Hex(reports).c_str());

    CHECK_EQ(1, library.unplug(box));
    const HostEvent* removed = PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1);
    CHECK(removed != nullptr);
    if (removed != nullptr) {
        CHECK_EQ(static_cast<int64_t>(slot), static_cast<int64_t>(removed->value));
        std::printf("    unplugged -> event 2, slot %ld\n", static_cast<long>(removed->value));
    }

    library.endQKUsb();
    DestroyWindow(host);
    library.reset();
}

}  // namespace

// ---- A session on each model ------------------------------------------------------------

CHECK_CASE(Model1BoxDecodesCallsAndTakesADial) {
    RunSessionWithBox(1);
}

CHECK_CASE(Model2BoxDecodesCallsAndTakesADialWithAcknowledgements) {
    RunSessionWithBox(2);
}

CHECK_CASE(Model3BoxDecodesCallsAndTakesADial) {
    RunSessionWithBox(3);
}

CHECK_CASE(Model4BoxDecodesCallsAndTakesADial) {
    RunSessionWithBox(4);
}

// ---- Boxes that come and go while the library runs --------------------------------------

// Only the device notice tells the watch window of these: the library has started and made its
// first detection before the box exists, and is stopped only after it has gone again.
CHECK_CASE(BoxPluggedAfterTheStartIsAnnouncedAndItsRemovalToo) {
    Library& library = LineboxSim();
    library.reset();
    g_hostEvents.clear();
    HWND host = MakeHostWindow();
    CHECK(host != nullptr);
    CHECK_EQ(1, library.initQKUsb(0, host));
    Pump(1000);
    CHECK(g_hostEvents.empty());

    int box = library.plugBox(4);
    CHECK(box > 0);
    const HostEvent* inserted = PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1);
    CHECK(inserted != nullptr);
    LPARAM slot = inserted != nullptr ? inserted->value : -1;
    CHECK(slot >= 1);
    CHECK_EQ(1, library.waitReading(box, 5000));
    std::printf("  plugged after the start -> event 1, slot %ld\n", static_cast<long>(slot));

    CHECK_EQ(1, library.unplug(box));
    const HostEvent* removed = PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1);
    CHECK(removed != nullptr);
    if (removed != nullptr) {
        CHECK_EQ(static_cast<int64_t>(slot), static_cast<int64_t>(removed->value));
        std::printf("  unplugged -> event 2, slot %ld\n", static_cast<long>(removed->value));
    }
    library.endQKUsb();
    DestroyWindow(host);
    library.reset();
}

// ---- Unload and exit with the box's answers still to come -------------------------------

namespace {

// Starts the library with a key-2 box that answers each report 2 ms later, and dials, so that
// the simulation's answering thread runs. Returns 0 when all of that went as a host expects.
int StartAndDialWithAnswers(Library& library, HWND host) {
    int box = library.plugBox(2);
    if (box <= 0 || library.setAckMode(box, LB_SIM_ACK_EACH, 2) != 1) {
        return 1;
    }
    if (library.initQKUsb(0, host) != 1) {
        return 2;
    }
    if (PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1) == nullptr ||
        library.waitReading(box, 5000) != 1) {
        return 3;
    }
    library.setDtmfDialTime(100);
    const unsigned char digits[] = {'1', '2', '#'};
    if (library.sendCmd(14, 3, digits) != 1 || library.waitOutput(box, 2, 5000) < 2) {
        return 4;
    }
    return 0;
}

// FreeLibrary while started and while the answering thread waits: the unload ends it without
// waiting for what cannot happen under the loader lock, and a fresh load works again.
int ChildUnloadsWithAnswersRunning() {
    HWND host = MakeHostWindow();
    int result = StartAndDialWithAnswers(LineboxSim(), host);
    if (result != 0) {
        return result;
    }
    FreeLibrary(LineboxSim().module);
    Pump(300);  // nothing of the library may be left to run
    Library again = LoadLineboxSim();
    if (again.module == nullptr) {
        return 5;
    }
    g_hostEvents.clear();
    result = StartAndDialWithAnswers(again, host);
    if (result != 0) {
        return 10 + result;
    }
    again.endQKUsb();
    FreeLibrary(again.module);
    return 0;
}

// The process ends while started, with the answering thread waiting: the system has ended that
// thread before the library's destructors run, and they must not wait for it.
int ChildExitsWithAnswersRunning() {
    HWND host = MakeHostWindow();
    return StartAndDialWithAnswers(LineboxSim(), host);
}

const ChildScenarioEntry kScenarios[] = {
    {"unload-answering", ChildUnloadsWithAnswersRunning},
    {"exit-answering", ChildExitsWithAnswersRunning},
};

}  // namespace

CHECK_CASE(UnloadWhileTheBoxAnswersStopsAndAllowsAFreshLoad) {
    ChildResult child = RunChild("unload-answering", 60000);
    CHECK(child.ran);
    CHECK_EQ(0u, child.exitCode);
    std::printf(
        "  FreeLibrary with the answering thread waiting, then a fresh load: %s, exit %lu\n",
        child.ran ? "ended" : "did not end", static_cast<unsigned long>(child.exitCode));
}

CHECK_CASE(ProcessExitWhileTheBoxAnswersEnds) {
    ChildResult child = RunChild("exit-answering", 60000);
    CHECK(child.ran);
    CHECK_EQ(0u, child.exitCode);
    std::printf("  process exit with the answering thread waiting: %s, exit %lu\n",
                child.ran ? "ended" : "did not end", static_cast<unsigned long>(child.exitCode));
}

int main(int argc, char** argv) {
    int child = RunChildScenario(argc, argv, kScenarios,
                                 static_cast<int>(sizeof(kScenarios) / sizeof(kScenarios[0])));
    if (child >= 0) {
        return child;
    }
    if (LineboxSim().module == nullptr) {
        std::printf("linebox-sim.dll not loaded (error %lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    return RunCheckCases(argc, argv);
}
