// SPDX-License-Identifier: MIT
// linebox.dll as a host uses it (run under Wine): loaded with LoadLibrary, called through
// GetProcAddress, with a real host window and message loop. The program fails at once when
// the DLL lacks one of the exports its cases call. Cases that watch the debugger output or need a
// second process run this program again as a child.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linebox.h"
#include "tests/win32/check.h"
#include "tests/win32/child_process.h"
#include "tests/win32/handle_count.h"
#include "tests/win32/host_harness.h"

namespace {

// ---- The library as a host sees it ------------------------------------------------------

struct Library {
    HMODULE module = nullptr;
    std::string missing;  // the names GetProcAddress did not find, each followed by a space
    decltype(&InitQKUsb) initQKUsb = nullptr;
    decltype(&TestInitQKUsb) testInitQKUsb = nullptr;
    decltype(&EndQKUsb) endQKUsb = nullptr;
    decltype(&GetDeviceId) getDeviceId = nullptr;
    decltype(&SetTraceLogCallback) setTraceLogCallback = nullptr;
    decltype(&SendCmd) sendCmd = nullptr;
    decltype(&g_GetID) getId = nullptr;
    decltype(&LoadCvrtTble) loadCvrtTble = nullptr;
    decltype(&GetDecodeBuff) getDecodeBuff = nullptr;
    decltype(&CreateQunue) createQunue = nullptr;
    decltype(&PostToQunue) postToQunue = nullptr;
    decltype(&PeekFromQunue) peekFromQunue = nullptr;
    decltype(&GetQunueUsed) getQunueUsed = nullptr;
    decltype(&ReleaseQunue) releaseQunue = nullptr;
};

template <typename Function>
void Resolve(Library& library, const char* name, Function* function) {
    if (!ResolveExport(library.module, name, function)) {
        library.missing += name;
        library.missing += ' ';
    }
}

Library LoadLinebox() {
    Library library;
    library.module = LoadLibraryA("linebox.dll");
    if (library.module == nullptr) {
        return library;
    }
    Resolve(library, "InitQKUsb", &library.initQKUsb);
    Resolve(library, "TestInitQKUsb", &library.testInitQKUsb);
    Resolve(library, "EndQKUsb", &library.endQKUsb);
    Resolve(library, "GetDeviceId", &library.getDeviceId);
    Resolve(library, "SetTraceLogCallback", &library.setTraceLogCallback);
    Resolve(library, "SendCmd", &library.sendCmd);
    Resolve(library, "g_GetID", &library.getId);
    Resolve(library, "LoadCvrtTble", &library.loadCvrtTble);
    Resolve(library, "GetDecodeBuff", &library.getDecodeBuff);
    Resolve(library, "CreateQunue", &library.createQunue);
    Resolve(library, "PostToQunue", &library.postToQunue);
    Resolve(library, "PeekFromQunue", &library.peekFromQunue);
    Resolve(library, "GetQunueUsed", &library.getQunueUsed);
    Resolve(library, "ReleaseQunue", &library.releaseQunue);
    return library;
}

Library& Linebox() {
    static Library library = LoadLinebox();
    return library;
}

bool Complete(const Library& library) {
    return library.module != nullptr && library.missing.empty();
}

// ---- The host window --------------------------------------------------------------------

struct HostEvent {
    WPARAM code;
    LPARAM value;
};
std::vector<HostEvent> g_hostEvents;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        g_hostEvents.push_back(HostEvent{wParam, lParam});
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeHostWindow() {
    return MakeHostWindow("lineboxDllTestHost", HostProc);
}

// Child exit codes carry an InitQKUsb result: 9, 10, 11 for -1, 0, 1.
constexpr int kResultBase = 10;

}  // namespace

// ---- Start and stop ---------------------------------------------------------------------

CHECK_CASE(StartGivesOneZeroAndMinusOne) {
    Library& library = Linebox();
    HWND host = MakeHostWindow();
    CHECK(host != nullptr);
    // No window: the transport refuses, the claim stays until EndQKUsb.
    CHECK_EQ(0, library.initQKUsb(0, nullptr));
    CHECK_EQ(-1, library.initQKUsb(0, host));
    library.endQKUsb();
    // A handle that names no window.
    CHECK_EQ(0, library.initQKUsb(0, reinterpret_cast<LbWindow>(static_cast<uintptr_t>(0x4321))));
    library.endQKUsb();

    CHECK_EQ(1, library.initQKUsb(0, host));
    CHECK_EQ(-1, library.initQKUsb(0, host));
    CHECK_EQ(-1, library.testInitQKUsb(0, host));
    Pump(400);
    CHECK_EQ(0, library.getDeviceId());  // Wine's own HID devices are no boxes
    double before = CounterMs();
    library.endQKUsb();
    CHECK(CounterMs() - before >= 995);  // the closing pause
    library.endQKUsb();
    CHECK_EQ(1, library.testInitQKUsb(0, host));
    library.endQKUsb();
    DestroyWindow(host);
    // Wine's HID devices match no profile: nothing was attached.
    for (const HostEvent& event : g_hostEvents) {
        CHECK(event.code != LB_EVT_DEVICE_INSERTED);
    }
}

CHECK_CASE(StartAndStopLeaveNoHandleOpen) {
    Library& library = Linebox();
    HWND host = MakeHostWindow();
    // Each run's first detection opens every HID interface present; none of Wine's is a box,
    // so each must be closed again. The first run loads what the system keeps loaded.
    long counts[3] = {};
    for (long& count : counts) {
        CHECK_EQ(1, library.initQKUsb(0, host));
        Pump(400);
        library.endQKUsb();
        count = ProcessHandleCount();
    }
    CHECK(counts[1] > 0);
    CHECK_EQ(counts[1], counts[2]);
    DestroyWindow(host);
}

namespace {

int ChildStarts() {
    Library& library = Linebox();
    if (!Complete(library)) {
        return 97;
    }
    HWND host = MakeHostWindow();
    int result = library.initQKUsb(0, host);
    library.endQKUsb();
    return kResultBase + result;
}

}  // namespace

CHECK_CASE(ClaimHoldsAgainstAnotherProcess) {
    Library& library = Linebox();
    HWND host = MakeHostWindow();
    CHECK_EQ(1, library.initQKUsb(0, host));
    ChildResult held = RunChild("start", 60000);
    CHECK(held.ran);
    CHECK_EQ(static_cast<uint32_t>(kResultBase - 1), held.exitCode);
    library.endQKUsb();
    ChildResult free = RunChild("start", 60000);
    CHECK(free.ran);
    CHECK_EQ(static_cast<uint32_t>(kResultBase + 1), free.exitCode);
    DestroyWindow(host);
}

// ---- Load, detection and unload, seen in the debugger output ----------------------------

namespace {

int ChildStartsAndWatches() {
    Library& library = Linebox();
    if (!Complete(library)) {
        return 97;
    }
    HWND host = MakeHostWindow();
    OutputDebugStringA("dll test: starting\n");
    int result = library.initQKUsb(0, host);
    Pump(700);
    // A device change as the system sends it to every top-level window.
    HWND watch = FindWindowA("qvmUsbPnpMessageWindow", nullptr);
    OutputDebugStringA("dll test: device change\n");
    PostMessageA(watch, WM_DEVICECHANGE, 7, 7);
    Pump(600);
    library.endQKUsb();
    OutputDebugStringA("dll test: unloading\n");
    FreeLibrary(library.module);
    return kResultBase + result;
}

}  // namespace

CHECK_CASE(FirstDetectionFollowsTheStartAfterItsTimer) {
    ChildResult child = RunChildDebugged("watch", 60000);
    CHECK(child.ran);
    CHECK_EQ(static_cast<uint32_t>(kResultBase + 1), child.exitCode);
    const std::vector<DebugLine>& lines = child.lines;
    int loaded = FindLine(lines, "---- Usb drvier V1 Dll loading.\n");
    int starting = FindLine(lines, "dll test: starting\n");
    int entry = FindLine(lines, "++++++++++++++++++> Func: InitQKUsb\n", starting);
    int created = FindLine(lines, "---- Usb Watch window create !\n", starting);
    int timer = FindLine(lines, "-------> Set Usb (200ms)Timer ", starting);
    int detect = FindLine(lines, "---- usb detect start!\n", starting);
    int end = FindLine(lines, "++++++++++++++++++> Func: EndQKUsb\n", starting);
    int unloading = FindLine(lines, "dll test: unloading\n", starting);
    int unload = FindLine(lines, "---- Usb drvier Dll unload\n", unloading);
    CHECK(loaded >= 0 && loaded < starting);
    CHECK(starting < entry && entry < created && created < detect && timer < detect);
    CHECK(detect >= 0 && detect < end);
    CHECK(unload > unloading);
    CHECK_EQ(-1, FindLine(lines, "---- Device Attach!\n"));
    if (starting >= 0 && detect >= 0) {
        uint32_t waited =
            lines[static_cast<size_t>(detect)].tick - lines[static_cast<size_t>(starting)].tick;
        std::printf("  first detection %lu ms after the start\n",
                    static_cast<unsigned long>(waited));
        CHECK(waited >= 180);  // 200 ms timer, tick granularity
    }
    // A device change gives a detection after the 50 ms settle time and another 100 ms later.
    int change = FindLine(lines, "dll test: device change\n", detect);
    int settled = FindLine(lines, "---- usb detect timer\n", change);
    int first = FindLine(lines, "---- usb detect start!\n", settled);
    int second = FindLine(lines, "---- usb detect start!\n", first + 1);
    CHECK(change > detect && settled > change && first > settled && second > first);
    CHECK(second >= 0 && second < end);
    if (change >= 0 && first >= 0 && second >= 0) {
        CHECK(lines[static_cast<size_t>(settled)].tick - lines[static_cast<size_t>(change)].tick >=
              40);
        CHECK(lines[static_cast<size_t>(second)].tick - lines[static_cast<size_t>(first)].tick >=
              90);
    }
}

namespace {

// Unloads a started library, keeps pumping, then loads and starts it again.
int ChildUnloadsWhileStarted() {
    Library& library = Linebox();
    if (!Complete(library)) {
        return 97;
    }
    HWND host = MakeHostWindow();
    if (library.initQKUsb(0, host) != 1) {
        return 1;
    }
    Pump(300);
    double before = CounterMs();
    OutputDebugStringA("dll test: unloading\n");
    FreeLibrary(library.module);
    double unloadMs = CounterMs() - before;
    Pump(300);  // nothing of the library may be left to run
    HMODULE again = LoadLibraryA("linebox.dll");
    decltype(&InitQKUsb) init = nullptr;
    decltype(&EndQKUsb) end = nullptr;
    if (!ResolveExport(again, "InitQKUsb", &init) || !ResolveExport(again, "EndQKUsb", &end)) {
        return 2;
    }
    int result = init(0, host);
    Pump(300);
    end();
    FreeLibrary(again);
    if (unloadMs < 995) {
        return 3;  // the unload ran no full EndQKUsb
    }
    return kResultBase + result;
}

// Ends the process with the library started.
int ChildExitsWhileStarted() {
    Library& library = Linebox();
    if (!Complete(library)) {
        return 97;
    }
    HWND host = MakeHostWindow();
    if (library.initQKUsb(0, host) != 1) {
        return 1;
    }
    Pump(300);
    OutputDebugStringA("dll test: exiting\n");
    ExitProcess(7);
}

}  // namespace

CHECK_CASE(UnloadWhileStartedStopsTheLibraryAndAllowsAnotherStart) {
    ChildResult child = RunChildDebugged("unload", 60000);
    CHECK(child.ran);
    CHECK_EQ(static_cast<uint32_t>(kResultBase + 1), child.exitCode);
    int unloading = FindLine(child.lines, "dll test: unloading\n");
    int unload = FindLine(child.lines, "---- Usb drvier Dll unload\n", unloading);
    int end = FindLine(child.lines, "++++++++++++++++++> Func: EndQKUsb\n", unload);
    int closed = FindLine(child.lines, "-------------------### Close mutex\n", end);
    CHECK(unloading >= 0 && unload > unloading && end > unload && closed > end);
}

CHECK_CASE(ProcessExitWhileStartedEndsPromptlyAndFreesTheClaim) {
    Library& library = Linebox();
    ChildResult child = RunChildDebugged("exit", 60000);
    CHECK(child.ran);
    CHECK_EQ(7u, child.exitCode);
    int exiting = FindLine(child.lines, "dll test: exiting\n");
    int unload = FindLine(child.lines, "---- Usb drvier Dll unload\n", exiting);
    CHECK(exiting >= 0 && unload > exiting);
    // The system ended the library's threads; stopping it is left out.
    CHECK_EQ(-1, FindLine(child.lines, "++++++++++++++++++> Func: EndQKUsb\n", exiting));
    // The claim died with the process.
    HWND host = MakeHostWindow();
    CHECK_EQ(1, library.initQKUsb(0, host));
    library.endQKUsb();
    DestroyWindow(host);
}

// ---- Run modes and the factory file -----------------------------------------------------

namespace {

std::string FactoryFilePath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.rfind('\\') + 1) + "factory_setting.dat";
}

void WriteFactoryFile(const std::vector<unsigned char>& bytes) {
    std::FILE* file = std::fopen(FactoryFilePath().c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

}  // namespace

CHECK_CASE(FactoryFileBesideTheExecutableAppliesOnlyInFactoryMode) {
    Library& library = Linebox();
    // Header, then ID byte 1 (table position 57) set to 0xAB, then the end of the list.
    const std::vector<unsigned char> file = {0x12, 0x34, 57, 0xAB, 0, 0};
    WriteFactoryFile(file);
    int idBefore = library.getId(1);
    unsigned char read[64] = {};

    SetEnvironmentVariableA("SW_VER_PHONE_DEV", "TRACE_ENABLE");
    CHECK_EQ(0, library.loadCvrtTble(read, sizeof(read)));
    CHECK_EQ(0, library.initQKUsb(0, nullptr));
    library.endQKUsb();
    CHECK_EQ(idBefore, library.getId(1));

    SetEnvironmentVariableA("SW_VER_PHONE_DEV", "manufacturer_write");
    CHECK_EQ(0, library.loadCvrtTble(read, sizeof(read)));

    SetEnvironmentVariableA("SW_VER_PHONE_DEV", "MANUFACTURER_WRITE");
    CHECK_EQ(static_cast<int>(file.size()), library.loadCvrtTble(read, sizeof(read)));
    CHECK(std::memcmp(read, file.data(), file.size()) == 0);
    CHECK_EQ(0, library.initQKUsb(0, nullptr));
    library.endQKUsb();
    CHECK_EQ(0xAB, library.getId(1));

    SetEnvironmentVariableA("SW_VER_PHONE_DEV", nullptr);
    CHECK_EQ(0, library.loadCvrtTble(read, sizeof(read)));
    DeleteFileA(FactoryFilePath().c_str());
}

// ---- Commands, callbacks and queues across the boundary ---------------------------------

namespace {

std::vector<unsigned char> g_sentFrame;
int g_sentCount = 0;
int g_sendTraces = 0;

int LINEBOX_CALL RecordSentFrame(const unsigned char* bytes, int count) {
    ++g_sendTraces;
    g_sentCount = count;
    g_sentFrame.assign(bytes, bytes + 3);
    return 0;
}

}  // namespace

CHECK_CASE(CommandWithoutABoxReachesTheSendTraceAndFails) {
    Library& library = Linebox();
    HWND host = MakeHostWindow();
    CHECK_EQ(1, library.initQKUsb(0, host));
    library.setTraceLogCallback(nullptr, RecordSentFrame);
    g_sendTraces = 0;
    // The callback is the host's own __stdcall function on 32-bit Windows: a convention
    // mismatch would unbalance the stack here.
    for (int i = 0; i < 3; ++i) {
        CHECK_EQ(0, library.sendCmd(0, 0, nullptr));
    }
    CHECK_EQ(3, g_sendTraces);
    CHECK_EQ(-1, g_sentCount);
    const std::vector<unsigned char> expected = {0xFF, 0x01, 0x61};
    CHECK(g_sentFrame == expected);
    CHECK_EQ(0, library.sendCmd(200, 0, nullptr));  // no such command
    CHECK_EQ(3, g_sendTraces);
    library.setTraceLogCallback(nullptr, nullptr);
    CHECK(library.getDecodeBuff(-3) == nullptr);
    library.endQKUsb();
    DestroyWindow(host);
}

CHECK_CASE(ByteQueueWorksAcrossTheBoundary) {
    Library& library = Linebox();
    ByteQueue* queue = library.createQunue(16);
    CHECK(queue != nullptr);
    const unsigned char bytes[5] = {0xFF, 3, 0xD1, 0x41, 0x42};
    CHECK_EQ(5, library.postToQunue(queue, bytes, 5));
    CHECK_EQ(5, library.getQunueUsed(queue));
    unsigned char out[5] = {};
    CHECK_EQ(5, library.peekFromQunue(queue, out, 5));
    CHECK(std::memcmp(out, bytes, 5) == 0);
    library.releaseQunue(&queue);
    CHECK(queue == nullptr);
    library.releaseQunue(&queue);
}

namespace {

const ChildScenarioEntry kScenarios[] = {
    {"start", ChildStarts},
    {"watch", ChildStartsAndWatches},
    {"unload", ChildUnloadsWhileStarted},
    {"exit", ChildExitsWhileStarted},
};

}  // namespace

int main(int argc, char** argv) {
    int child = RunChildScenario(argc, argv, kScenarios,
                                 static_cast<int>(sizeof(kScenarios) / sizeof(kScenarios[0])));
    if (child >= 0) {
        return child;
    }
    if (Linebox().module == nullptr) {
        std::printf("linebox.dll not loaded (error %lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (!Complete(Linebox())) {
        std::printf("linebox.dll lacks the exports %s\n", Linebox().missing.c_str());
        return 1;
    }
    return RunCheckCases(argc, argv);
}
