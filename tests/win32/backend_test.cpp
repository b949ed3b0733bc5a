// SPDX-License-Identifier: MIT
// The Windows backend against the real system calls (run under Wine), beside the backend
// contract of tests/contract that this program runs too: what only Windows has of events and
// threads, the named claim across processes, the environment and the executable's folder,
// the hidden window with its timers, the slot store in the registry, overlapped transfers,
// the HID enumeration, and the trace reaching the debugger output.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"
#include "tests/win32/check.h"
#include "tests/win32/child_process.h"
#include "tests/win32/handle_count.h"
#include "tests/win32/host_harness.h"
#include "trace/trace.h"

namespace {

const char kClaimName[] = "lineboxBackendTestClaim";
const char kWindowClass[] = "lineboxBackendTestWindow";

}  // namespace

// ---- Events and waits -------------------------------------------------------------------

CHECK_CASE(DuplicatedEventIsTheSameEventAndOutlivesTheFirstHandle) {
    PlatHandle first = PlatCreateEvent(nullptr);
    PlatHandle second = PlatDuplicateEvent(first);
    CHECK(first != nullptr && second != nullptr && first != second);
    PlatSetEvent(first);
    CHECK(PlatEventIsSet(second));
    CHECK(PlatCloseHandle(first));
    CHECK(PlatEventIsSet(second));
    CHECK(PlatResetEvent(second));
    CHECK(!PlatEventIsSet(second));
    CHECK(PlatCloseHandle(second));
    CHECK(PlatDuplicateEvent(nullptr) == nullptr);
}

CHECK_CASE(LastErrorIsTheThreads) {
    PlatSetLastError(PLAT_ERROR_DEVICE_NOT_CONNECTED);
    CHECK_EQ(static_cast<uint32_t>(PLAT_ERROR_DEVICE_NOT_CONNECTED), PlatGetLastError());
    CHECK_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
}

// ---- Threads ----------------------------------------------------------------------------

namespace {

struct ThreadProbe {
    std::atomic<int> ran{0};
    std::atomic<int> stackBytesUsed{0};
};

int ProbeThread(void* raw) {
    auto* probe = static_cast<ThreadProbe*>(raw);
    // Touch a few KiB of stack: a 16 KiB stack must hold a reader's buffers and trace lines.
    volatile char lines[8192];
    for (size_t i = 0; i < sizeof(lines); i += 512) {
        lines[i] = static_cast<char>(i);
    }
    probe->stackBytesUsed.store(static_cast<int>(sizeof(lines)));
    probe->ran.store(1);
    return 42;
}

}  // namespace

CHECK_CASE(SuspendedThreadRunsOnlyAfterResume) {
    ThreadProbe probe;
    PlatHandle thread = PlatCreateThread(ProbeThread, &probe, 0x4000, true);
    CHECK(thread != nullptr);
    Sleep(50);
    CHECK_EQ(0, probe.ran.load());
    CHECK(!PlatThreadHasEnded(thread));
    CHECK(PlatResumeThread(thread));
    CHECK(PlatJoinThread(thread, 10000));
    CHECK(PlatThreadHasEnded(thread));
    CHECK_EQ(1, probe.ran.load());
    DWORD code = 0;
    GetExitCodeThread(static_cast<HANDLE>(thread), &code);
    CHECK_EQ(42ul, static_cast<unsigned long>(code));
    PlatCloseHandle(thread);
}

CHECK_CASE(ClosingANeverResumedThreadEndsItWithoutRunningIt) {
    ThreadProbe probe;
    PlatHandle thread = PlatCreateThread(ProbeThread, &probe, 0, true);
    CHECK(thread != nullptr);
    // A second handle of the test's own, to see the thread after the first is closed.
    HANDLE watch = nullptr;
    CHECK(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(thread), GetCurrentProcess(),
                          &watch, SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0));
    CHECK(PlatCloseHandle(thread));
    // It ends instead of staying suspended, and its procedure never ran.
    CHECK_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(watch, 10000));
    DWORD code = 1;
    GetExitCodeThread(watch, &code);
    CHECK_EQ(0ul, static_cast<unsigned long>(code));
    CHECK_EQ(0, probe.ran.load());
    CloseHandle(watch);
}

CHECK_CASE(ResumedThreadRunsOnceItsHandleIsClosed) {
    ThreadProbe probe;
    PlatHandle thread = PlatCreateThread(ProbeThread, &probe, 0, true);
    HANDLE watch = nullptr;
    CHECK(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(thread), GetCurrentProcess(),
                          &watch, SYNCHRONIZE, FALSE, 0));
    CHECK(PlatResumeThread(thread));
    CHECK(PlatCloseHandle(thread));
    CHECK_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(watch, 10000));
    CHECK_EQ(1, probe.ran.load());
    CloseHandle(watch);
}

// What an unload waits for: a stopped thread that is still finishing its procedure keeps the
// wait going until it has returned, and one that does not end lets the wait give up.
struct FinishingThread {
    PlatHandle release = nullptr;
    std::atomic<bool> returned{false};
};

int FinishSlowly(void* raw) {
    auto* probe = static_cast<FinishingThread*>(raw);
    PlatWaitAny(&probe->release, 1, PLAT_INFINITE);
    Sleep(200);  // the last statements of a stopped thread, on a busy machine
    probe->returned.store(true);
    return 0;
}

CHECK_CASE(UnloadWaitsForTheLibrarysThreadsToLeaveItsCode) {
    FinishingThread probe;
    probe.release = PlatCreateEvent(nullptr);
    PlatHandle thread = PlatCreateThread(FinishSlowly, &probe, 0, false);
    CHECK(thread != nullptr);
    CHECK(!Win32WaitForThreadsToLeave(50));  // still waiting for its release
    PlatSetEvent(probe.release);
    CHECK(Win32WaitForThreadsToLeave(10000));
    CHECK(probe.returned.load());
    PlatJoinThread(thread, 10000);
    PlatCloseHandle(thread);
    PlatCloseHandle(probe.release);
}

// ---- Named claim ------------------------------------------------------------------------

namespace {

// Exit code 183 when the claim is held elsewhere, 0 when this child got it, 1 on failure.
int ChildTakesClaim() {
    bool existed = false;
    PlatHandle claim = PlatCreateNamedMutex(kClaimName, &existed);
    if (claim == nullptr) {
        return 1;
    }
    PlatCloseHandle(claim);
    return existed ? 183 : 0;
}

}  // namespace

CHECK_CASE(NamedClaimIsSeenFromThisAndAnotherProcess) {
    bool existed = true;
    PlatHandle claim = PlatCreateNamedMutex(kClaimName, &existed);
    CHECK(claim != nullptr);
    CHECK(!existed);

    bool againExisted = false;
    PlatHandle again = PlatCreateNamedMutex(kClaimName, &againExisted);
    CHECK(again != nullptr);
    CHECK(againExisted);
    PlatCloseHandle(again);

    ChildResult held = RunChild("claim", 30000);
    CHECK(held.ran);
    CHECK_EQ(183u, held.exitCode);

    PlatCloseHandle(claim);
    ChildResult free = RunChild("claim", 30000);
    CHECK(free.ran);
    CHECK_EQ(0u, free.exitCode);
}

// ---- Environment and files --------------------------------------------------------------

CHECK_CASE(EnvironmentValuesAbsentEmptyAndTooLong) {
    char value[16];
    SetEnvironmentVariableA("LINEBOX_BACKEND_TEST", nullptr);
    CHECK(!PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, sizeof(value)));

    SetEnvironmentVariableA("LINEBOX_BACKEND_TEST", "TRACE_ENABLE");
    CHECK(PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, sizeof(value)));
    CHECK_EQ(std::string("TRACE_ENABLE"), std::string(value));
    CHECK(!PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, 12));  // no room for the zero
    CHECK(PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, 13));
    CHECK(!PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, 0));

    SetEnvironmentVariableA("LINEBOX_BACKEND_TEST", "");
    value[0] = 'x';
    if (PlatGetEnvironment("LINEBOX_BACKEND_TEST", value, sizeof(value))) {
        CHECK_EQ(std::string(""), std::string(value));
    }
    SetEnvironmentVariableA("LINEBOX_BACKEND_TEST", nullptr);
}

CHECK_CASE(PathBesideExecutableIsTheExecutablesFolder) {
    char exe[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    CHECK(length > 0 && length < MAX_PATH);
    std::string folder(exe, std::strrchr(exe, '\\') + 1);

    char path[MAX_PATH];
    CHECK(PlatPathBesideExecutable("factory_setting.dat", path, sizeof(path)));
    CHECK_EQ(folder + "factory_setting.dat", std::string(path));

    // Exactly the room needed, one less, and a composed path beyond 259 characters.
    size_t needed = folder.size() + std::strlen("factory_setting.dat") + 1;
    std::vector<char> exact(needed);
    CHECK(PlatPathBesideExecutable("factory_setting.dat", exact.data(), needed));
    CHECK(!PlatPathBesideExecutable("factory_setting.dat", exact.data(), needed - 1));
    std::string longName(MAX_PATH - folder.size(), 'n');
    std::vector<char> roomy(1024);
    CHECK(!PlatPathBesideExecutable(longName.c_str(), roomy.data(), roomy.size()));
    longName.pop_back();
    CHECK(PlatPathBesideExecutable(longName.c_str(), roomy.data(), roomy.size()));
    CHECK_EQ(static_cast<size_t>(MAX_PATH - 1), std::strlen(roomy.data()));
}

CHECK_CASE(OnlyARegularFileIsOpenedForReading) {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, folder);
    CHECK(length > 0 && length < MAX_PATH);
    std::string file = std::string(folder) + "linebox_backend_test.dat";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    CHECK(out != nullptr);
    std::fputs("\x01\x02\x03", out);
    std::fclose(out);
    std::FILE* in = PlatOpenRegularFile(file.c_str());
    CHECK(in != nullptr);
    unsigned char bytes[8];
    CHECK_EQ(static_cast<size_t>(3), std::fread(bytes, 1, sizeof(bytes), in));
    CHECK_EQ(3, static_cast<int>(bytes[2]));
    std::fclose(in);
    DeleteFileA(file.c_str());

    CHECK(PlatOpenRegularFile(file.c_str()) == nullptr);  // gone
    CHECK(PlatOpenRegularFile(folder) == nullptr);        // a folder
    CHECK(PlatOpenRegularFile(nullptr) == nullptr);
    CHECK(PlatOpenRegularFile("") == nullptr);

    // A pipe with a server waiting for a client is no file to read settings from.
    const char pipeName[] = "\\\\.\\pipe\\lineboxBackendTestPipe";
    HANDLE server = CreateNamedPipeA(pipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                     64, 64, 0, nullptr);
    CHECK(server != INVALID_HANDLE_VALUE);
    CHECK(PlatOpenRegularFile(pipeName) == nullptr);
    CloseHandle(server);
}

// ---- Hidden window ----------------------------------------------------------------------

namespace {

struct WindowLog {
    std::vector<uint32_t> messages;
    std::vector<uintptr_t> timers;
    uint32_t firstTimerTick = 0;
    uintptr_t postedWParam = 0;
    intptr_t postedLParam = 0;
    bool createdBeforeReturn = false;
};
WindowLog g_windowLog;

intptr_t LoggingProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    g_windowLog.messages.push_back(message);
    switch (message) {
        case PLAT_WM_CREATE:
            g_windowLog.createdBeforeReturn = true;
            return 0;
        case PLAT_WM_TIMER:
            if (g_windowLog.timers.empty()) {
                g_windowLog.firstTimerTick = GetTickCount();
            }
            g_windowLog.timers.push_back(wParam);
            PlatKillTimer(window, wParam);
            return 0;
        case 0x0AC3:
            g_windowLog.postedWParam = wParam;
            g_windowLog.postedLParam = lParam;
            return 0;
        default:
            return PlatDefWindowProc(window, message, wParam, lParam);
    }
}

bool ClassIsRegistered() {
    WNDCLASSEXA info = {};
    info.cbSize = sizeof(info);
    return GetClassInfoExA(nullptr, kWindowClass, &info) != FALSE;
}

int PostFromAnotherThread(void* window) {
    PlatPostMessage(static_cast<PlatWindow>(window), 0x0AC3, 4, 3);
    return PlatIsWindowOwner(static_cast<PlatWindow>(window)) ? 1 : 0;
}

}  // namespace

CHECK_CASE(HiddenWindowGetsCreateTimersAndPostedMessages) {
    g_windowLog = WindowLog{};
    PlatWindow window = PlatCreateHiddenWindow(kWindowClass, LoggingProc);
    if (window == nullptr) {
        SKIP_CASE("no window: the Wine prefix lacks a display driver");
    }
    CHECK(g_windowLog.createdBeforeReturn);
    CHECK(PlatIsWindow(window));
    CHECK(PlatIsWindowOwner(window));
    HWND hwnd = static_cast<HWND>(window);
    CHECK_EQ(static_cast<LONG_PTR>(WS_EX_TOOLWINDOW),
             GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    CHECK((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_POPUP) != 0);
    RECT area = {};
    GetWindowRect(hwnd, &area);
    CHECK_EQ(0l, static_cast<long>(area.right - area.left));
    CHECK_EQ(0l, static_cast<long>(area.bottom - area.top));

    uint32_t armed = GetTickCount();
    PlatSetTimer(window, 3037, 200);
    PlatHandle other = PlatCreateThread(PostFromAnotherThread, window, 0, false);
    CHECK(PumpUntil([] { return !g_windowLog.timers.empty() && g_windowLog.postedWParam != 0; },
                    5000));
    CHECK_EQ(static_cast<uintptr_t>(3037), g_windowLog.timers.front());
    CHECK(g_windowLog.firstTimerTick - armed >= 180);  // timer granularity
    CHECK_EQ(static_cast<uintptr_t>(4), g_windowLog.postedWParam);
    CHECK_EQ(static_cast<intptr_t>(3), g_windowLog.postedLParam);
    PlatJoinThread(other, 10000);
    DWORD otherOwned = 1;
    GetExitCodeThread(static_cast<HANDLE>(other), &otherOwned);
    CHECK_EQ(0ul, static_cast<unsigned long>(otherOwned));
    PlatCloseHandle(other);

    // A killed timer stays quiet; the one-shot handling above killed 3037.
    PlatSetTimer(window, 3039, 30);
    PlatKillTimer(window, 3039);
    size_t timersBefore = g_windowLog.timers.size();
    PumpUntil([] { return false; }, 120);
    CHECK_EQ(timersBefore, g_windowLog.timers.size());

    // An unhandled message gets the default handling.
    CHECK_EQ(static_cast<LRESULT>(0), SendMessageA(hwnd, WM_NULL, 0, 0));

    PlatDestroyHiddenWindow(window, kWindowClass);
    CHECK(!PlatIsWindow(window));
    CHECK(!ClassIsRegistered());
}

CHECK_CASE(HiddenWindowCanBeMadeAgainAfterDestroy) {
    for (int round = 0; round < 3; ++round) {
        g_windowLog = WindowLog{};
        PlatWindow window = PlatCreateHiddenWindow(kWindowClass, LoggingProc);
        if (window == nullptr) {
            SKIP_CASE("no window: the Wine prefix lacks a display driver");
        }
        CHECK(g_windowLog.createdBeforeReturn);
        PlatDestroyHiddenWindow(window, kWindowClass);
    }
    CHECK(!ClassIsRegistered());
}

CHECK_CASE(HiddenWindowRefusesMissingArguments) {
    CHECK(PlatCreateHiddenWindow(nullptr, LoggingProc) == nullptr);
    CHECK(PlatCreateHiddenWindow(kWindowClass, nullptr) == nullptr);
    CHECK(!ClassIsRegistered());
}

// ---- Slot store -------------------------------------------------------------------------

namespace {

const char kPathA[] =
    "\\\\?\\hid#vid_04d9&pid_e002#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char kPathB[] =
    "\\\\?\\hid#vid_2488&pid_8003&col01#7&99&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

void ForgetSlotStore() {
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Kivora");
}

struct StoredValue {
    std::string name;
    uint32_t type;
    std::vector<unsigned char> data;
};

std::vector<StoredValue> ReadAll(PlatSlotStore store) {
    std::vector<StoredValue> values;
    for (int i = 0; i < 512; ++i) {
        char name[512];
        unsigned char data[512];
        size_t dataLength = sizeof(data);
        uint32_t type = 0;
        if (!PlatSlotStoreEnum(store, i, name, sizeof(name), &type, data, &dataLength)) {
            break;
        }
        values.push_back(
            StoredValue{name, type, std::vector<unsigned char>(data, data + dataLength)});
    }
    return values;
}

}  // namespace

CHECK_CASE(SlotStoreKeyIsCreatedVolatile) {
    ForgetSlotStore();
    PlatSlotStore store = PlatOpenSlotStore();
    CHECK(store != nullptr);
    HKEY direct = nullptr;
    CHECK_EQ(static_cast<LONG>(ERROR_SUCCESS),
             RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kivora", 0, KEY_READ, &direct));
    RegCloseKey(direct);
    // Only a volatile key refuses a lasting subkey.
    HKEY child = nullptr;
    LONG made = RegCreateKeyExA(static_cast<HKEY>(store), "lasting", 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr);
    CHECK_EQ(static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE), made);
    if (made == ERROR_SUCCESS) {
        RegCloseKey(child);
        RegDeleteKeyA(static_cast<HKEY>(store), "lasting");
    }
    PlatCloseSlotStore(store);
}

CHECK_CASE(SlotStoreKeepsDwordsByDevicePath) {
    ForgetSlotStore();
    PlatSlotStore store = PlatOpenSlotStore();
    CHECK(ReadAll(store).empty());
    CHECK(PlatSlotStoreSetDword(store, kPathA, 1));
    CHECK(PlatSlotStoreSetDword(store, kPathB, 0x80));
    PlatCloseSlotStore(store);

    store = PlatOpenSlotStore();
    std::vector<StoredValue> values = ReadAll(store);
    CHECK_EQ(static_cast<size_t>(2), values.size());
    for (const StoredValue& value : values) {
        CHECK_EQ(static_cast<uint32_t>(PLAT_REG_DWORD), value.type);
        CHECK_EQ(static_cast<size_t>(4), value.data.size());
        bool isA = value.name == kPathA;
        CHECK(isA || value.name == kPathB);
        const unsigned char expected[2][4] = {{0x80, 0, 0, 0}, {1, 0, 0, 0}};
        CHECK(value.data.size() == 4 && std::memcmp(value.data.data(), expected[isA], 4) == 0);
    }
    // Setting again replaces the number.
    CHECK(PlatSlotStoreSetDword(store, kPathA, 5));
    values = ReadAll(store);
    CHECK_EQ(static_cast<size_t>(2), values.size());
    for (const StoredValue& value : values) {
        if (value.name == kPathA) {
            CHECK_EQ(5, static_cast<int>(value.data[0]));
        }
    }
    PlatCloseSlotStore(store);
}

CHECK_CASE(SlotStoreRefusesWhatDoesNotFit) {
    ForgetSlotStore();
    PlatSlotStore store = PlatOpenSlotStore();
    PlatSlotStoreSetDword(store, kPathA, 3);
    char name[512];
    unsigned char data[512];
    size_t dataLength = sizeof(data);
    uint32_t type = 0;
    size_t nameLength = std::strlen(kPathA);
    CHECK(!PlatSlotStoreEnum(store, 0, name, nameLength, &type, data, &dataLength));
    dataLength = sizeof(data);
    CHECK(PlatSlotStoreEnum(store, 0, name, nameLength + 1, &type, data, &dataLength));
    dataLength = 3;
    CHECK(!PlatSlotStoreEnum(store, 0, name, sizeof(name), &type, data, &dataLength));
    dataLength = sizeof(data);
    CHECK(!PlatSlotStoreEnum(store, 1, name, sizeof(name), &type, data, &dataLength));
    CHECK(!PlatSlotStoreEnum(store, -1, name, sizeof(name), &type, data, &dataLength));
    CHECK(!PlatSlotStoreEnum(nullptr, 0, name, sizeof(name), &type, data, &dataLength));
    CHECK(!PlatSlotStoreSetDword(nullptr, kPathA, 1));
    CHECK(!PlatSlotStoreSetDword(store, nullptr, 1));
    PlatCloseSlotStore(store);
    PlatCloseSlotStore(nullptr);
    ForgetSlotStore();
}

// ---- Overlapped transfers ---------------------------------------------------------------
// A named pipe stands in for a device: its reads stay outstanding until the other end writes.

namespace {

struct PipePair {
    HANDLE server = INVALID_HANDLE_VALUE;
    PlatDevice client = nullptr;
    std::string name;
};

PipePair MakePipe(const char* suffix) {
    PipePair pair;
    pair.name = std::string("\\\\.\\pipe\\linebox-backend-test-") + suffix;
    pair.server = CreateNamedPipeA(pair.name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
    if (pair.server != INVALID_HANDLE_VALUE) {
        pair.client = PlatHidOpen(pair.name.c_str(), true);
    }
    return pair;
}

void ClosePipe(PipePair* pair) {
    PlatHidClose(pair->client);
    if (pair->server != INVALID_HANDLE_VALUE) {
        CloseHandle(pair->server);
    }
}

long HandleCount() {
    return ProcessHandleCount();
}

}  // namespace

// A read's completion through its event and a cancel are in the backend contract (with a pipe
// for its device, pipe_contract_device.cpp); writes go the other way here.
CHECK_CASE(WriteReachesTheFarEnd) {
    PipePair pipe = MakePipe("write");
    CHECK(pipe.client != nullptr);
    PlatTransfer* transfer = PlatCreateTransfer();
    CHECK(transfer != nullptr);
    uint32_t count = 0;
    const unsigned char command[8] = {3, 0xFF, 2, 0x61, 0, 0, 0, 0};
    int wrote = PlatStartWrite(pipe.client, transfer, command, sizeof(command), &count);
    CHECK(wrote == PLAT_IO_DONE || wrote == PLAT_IO_PENDING);
    if (wrote == PLAT_IO_PENDING) {
        CHECK(PlatFinishTransfer(pipe.client, transfer, &count));
    }
    CHECK_EQ(8u, count);
    unsigned char received[16] = {};
    DWORD got = 0;
    ReadFile(pipe.server, received, sizeof(received), &got, nullptr);
    CHECK_EQ(8ul, static_cast<unsigned long>(got));
    CHECK(std::memcmp(received, command, sizeof(command)) == 0);

    PlatDestroyTransfer(transfer);
    ClosePipe(&pipe);
}

CHECK_CASE(CancellingOneTransferLeavesTheThreadsOtherTransfersPending) {
    PipePair pipe = MakePipe("cancel-one");
    PlatTransfer* cancelled = PlatCreateTransfer();
    PlatTransfer* kept = PlatCreateTransfer();
    unsigned char first[9] = {};
    unsigned char second[9] = {};
    uint32_t count = 0;
    CHECK_EQ(static_cast<int>(PLAT_IO_PENDING),
             PlatStartRead(pipe.client, cancelled, first, sizeof(first), &count));
    CHECK_EQ(static_cast<int>(PLAT_IO_PENDING),
             PlatStartRead(pipe.client, kept, second, sizeof(second), &count));
    PlatCancelTransfers(pipe.client, cancelled);
    PlatHandle keptEvent = PlatTransferEvent(kept);
    CHECK(!PlatEventIsSet(keptEvent));
    // The kept read still takes the next message.
    const unsigned char sent[9] = {0, 2, 0x31, 0x32, 0, 0, 0, 0, 0};
    DWORD written = 0;
    WriteFile(pipe.server, sent, sizeof(sent), &written, nullptr);
    CHECK_EQ(0, PlatWaitAny(&keptEvent, 1, 10000));
    CHECK(PlatFinishTransfer(pipe.client, kept, &count));
    CHECK_EQ(9u, count);
    CHECK(std::memcmp(second, sent, sizeof(sent)) == 0);
    CHECK_EQ(0, static_cast<int>(first[1]));
    PlatDestroyTransfer(cancelled);
    PlatDestroyTransfer(kept);
    ClosePipe(&pipe);
}

namespace {

struct PendingRead {
    PlatDevice device;
    PlatTransfer* transfer;
    unsigned char* buffer;
    PlatHandle started;
    PlatHandle release;
    std::atomic<int> outcome{0};
};

int StartReadAndStay(void* raw) {
    auto* pending = static_cast<PendingRead*>(raw);
    uint32_t count = 0;
    pending->outcome.store(
        PlatStartRead(pending->device, pending->transfer, pending->buffer, 9, &count));
    PlatSetEvent(pending->started);
    // Stays alive: the system cancels a thread's reads when it ends, which would hide a
    // missing cancel in the destroy.
    WaitForSingleObject(static_cast<HANDLE>(pending->release), INFINITE);
    return 0;
}

}  // namespace

CHECK_CASE(TransferStartedByAnotherThreadIsDrainedBeforeItIsFreed) {
    PipePair pipe = MakePipe("drain");
    unsigned char buffer[9] = {};
    PendingRead pending;
    pending.device = pipe.client;
    pending.transfer = PlatCreateTransfer();
    pending.buffer = buffer;
    pending.started = PlatCreateEvent(nullptr);
    pending.release = PlatCreateEvent(nullptr);
    PlatHandle thread = PlatCreateThread(StartReadAndStay, &pending, 0, false);
    PlatWaitAny(&pending.started, 1, 10000);
    CHECK_EQ(static_cast<int>(PLAT_IO_PENDING), pending.outcome.load());
    // Destroying must cancel the other thread's read and wait for it.
    PlatDestroyTransfer(pending.transfer);
    // The cancelled read takes nothing: a message written now stays in the pipe.
    const unsigned char late[9] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    DWORD written = 0;
    WriteFile(pipe.server, late, sizeof(late), &written, nullptr);
    Sleep(20);
    CHECK_EQ(0, static_cast<int>(buffer[0]));
    PlatSetEvent(pending.release);
    PlatJoinThread(thread, 10000);
    PlatCloseHandle(thread);
    PlatCloseHandle(pending.started);
    PlatCloseHandle(pending.release);
    ClosePipe(&pipe);
}

// The refusals themselves are in the backend contract; this backend also clears the count.
CHECK_CASE(RefusedReadClearsTheCount) {
    PlatTransfer* transfer = PlatCreateTransfer();
    unsigned char buffer[9];
    uint32_t count = 5;
    CHECK_EQ(static_cast<int>(PLAT_IO_ERROR), PlatStartRead(nullptr, transfer, buffer, 9, &count));
    CHECK_EQ(0u, count);
    PlatDestroyTransfer(transfer);
}

CHECK_CASE(TransfersLeaveNoHandleOpen) {
    long before = HandleCount();
    CHECK(before > 0);
    for (int i = 0; i < 20; ++i) {
        PlatTransfer* transfer = PlatCreateTransfer();
        PlatDestroyTransfer(transfer);
    }
    CHECK_EQ(before, HandleCount());
}

// ---- HID enumeration --------------------------------------------------------------------

CHECK_CASE(HidEnumerationWalksEveryInterfaceAndLeavesNoHandle) {
    long before = HandleCount();
    CHECK(before > 0);
    int paths = 0;
    int opened = 0;
    char** list = nullptr;
    int count = -1;
    CHECK(PlatHidInterfacePaths(&list, &count));
    CHECK(count >= 0 && count < 256);
    CHECK(count == 0 || list != nullptr);
    for (int index = 0; index < count; ++index) {
        char* path = list[index];
        if (path == nullptr) {
            continue;  // an interface whose path could not be read
        }
        ++paths;
        CHECK(path != nullptr && std::strlen(path) > 4);
        std::printf("  interface %d: %s\n", index, path);
        PlatDevice device = PlatHidOpen(path, true);
        if (device == nullptr) {
            device = PlatHidOpen(path, false);
        }
        if (device != nullptr) {
            ++opened;
            uint16_t vendor = 0;
            uint16_t product = 0;
            uint16_t page = 0;
            bool attributes = PlatHidAttributes(device, &vendor, &product);
            bool caps = PlatHidUsagePage(device, &page);
            std::printf("    vendor %04X product %04X usage page %04X (%d %d)\n", vendor, product,
                        page, attributes, caps);
            PlatHidClose(device);
        }
    }
    PlatFreePathList(list, count);
    std::printf("  %d interfaces with paths, %d opened\n", paths, opened);
    CHECK(!PlatHidInterfacePaths(nullptr, &count));
    CHECK_EQ(before, HandleCount());
}

CHECK_CASE(HidCallsRefuseWhatIsNoDevice) {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t page = 0;
    CHECK(PlatHidOpen(nullptr, true) == nullptr);
    CHECK(PlatHidOpen("\\\\?\\hid#no_such_device", true) == nullptr);
    CHECK(!PlatHidAttributes(nullptr, &vendor, &product));
    CHECK(!PlatHidUsagePage(nullptr, &page));
    PlatHidClose(nullptr);
}

// ---- Debugger output ----------------------------------------------------------------------

namespace {

int ChildWritesTrace() {
    PlatDebugOutput("---- backend test: direct line\n");
    TraceLog("backend test: Read ticks %d\n", 5);
    const unsigned char bytes[3] = {0x41, 0x42, 0x0D};
    TraceHexDump(bytes, 3);
    return 0;
}

}  // namespace

CHECK_CASE(TraceReachesTheDebuggerOutputLineByLine) {
    ChildResult child = RunChildDebugged("trace", 30000);
    CHECK(child.ran);
    CHECK_EQ(0u, child.exitCode);
    int direct = FindLine(child.lines, "---- backend test: direct line\n");
    CHECK(direct >= 0);
    if (direct < 0) {
        return;
    }
    CHECK_EQ(std::string("---- backend test: direct line\n"),
             child.lines[static_cast<size_t>(direct)].text);
    CHECK_EQ(std::string("backend test: Read ticks 5\n\n"),
             child.lines[static_cast<size_t>(direct) + 1].text);
    std::string dump = child.lines[static_cast<size_t>(direct) + 2].text;
    CHECK_EQ(static_cast<size_t>(1 + 56 + 3), dump.size());
    CHECK_EQ(std::string(">41,42,0D,"), dump.substr(0, 10));
    CHECK_EQ(std::string("---\r\n\n"), child.lines[static_cast<size_t>(direct) + 3].text);
}

namespace {

const ChildScenarioEntry kScenarios[] = {
    {"claim", ChildTakesClaim},
    {"trace", ChildWritesTrace},
};

}  // namespace

// ---- Failures on demand --------------------------------------------------------------------

namespace {

int IdleThread(void*) {
    return 0;
}

// Each creation that a fault walk can fail, made and released once; true when it was made.
// `nth` is the point of its kind that the creation passes.
struct FaultPoint {
    const char* name;
    uint32_t kind;
    int nth;
    bool (*makeAndRelease)();
};

bool MakeEvent() {
    PlatHandle event = PlatCreateEvent(nullptr);
    return event != nullptr && PlatCloseHandle(event);
}

bool MakeEventCopy() {
    PlatHandle event = PlatCreateEvent(nullptr);
    if (event == nullptr) {
        return false;
    }
    PlatHandle copy = PlatDuplicateEvent(event);
    PlatCloseHandle(event);
    return copy != nullptr && PlatCloseHandle(copy);
}

bool MakeThread() {
    PlatHandle thread = PlatCreateThread(IdleThread, nullptr, 0, false);
    return thread != nullptr && PlatJoinThread(thread, 10000) && PlatCloseHandle(thread);
}

bool MakeTransfer() {
    PlatTransfer* transfer = PlatCreateTransfer();
    PlatDestroyTransfer(transfer);
    return transfer != nullptr;
}

bool MakeWaitSet() {
    PlatHandle event = PlatCreateEvent(nullptr);
    PlatWaitSet set = PlatCreateWaitSet(&event, 1);
    PlatDestroyWaitSet(set);
    PlatCloseHandle(event);
    return set != nullptr;
}

bool WriteSlot() {
    PlatSlotStore store = PlatOpenSlotStore();
    bool written = PlatSlotStoreSetDword(store, kPathA, 3);
    PlatCloseSlotStore(store);
    return written;
}

const FaultPoint kFaultPoints[] = {
    {"event", PLAT_FAULT_EVENT, 1, MakeEvent},
    {"event copy", PLAT_FAULT_EVENT, 2, MakeEventCopy},
    {"thread", PLAT_FAULT_THREAD, 1, MakeThread},
    {"transfer", PLAT_FAULT_TRANSFER, 1, MakeTransfer},
    {"wait set", PLAT_FAULT_WAIT_SET, 1, MakeWaitSet},
    {"slot-store write", PLAT_FAULT_SLOT_STORE_WRITE, 1, WriteSlot},
};

}  // namespace

// The armed creation fails as the system would refuse it, with a last error and nothing left
// behind; armed one further, the same work goes through.
CHECK_CASE(ArmedCreationFailsAndLeavesNothing) {
    ForgetSlotStore();
    for (const FaultPoint& point : kFaultPoints) {
        long handles = ProcessHandleCount();
        PlatFaultArm(point.nth, point.kind);
        SetLastError(0);
        bool made = point.makeAndRelease();
        DWORD error = GetLastError();
        bool fired = PlatFaultFired();
        if (made || !fired || error == 0) {
            std::printf("  %s: made %d, fired %d, last error %lu\n", point.name, made, fired,
                        static_cast<unsigned long>(error));
        }
        CHECK(!made);
        CHECK(fired);
        CHECK(error != 0);
        CHECK_EQ(handles, ProcessHandleCount());
        PlatFaultArm(point.nth + 1, point.kind);
        CHECK(point.makeAndRelease());
        CHECK(!PlatFaultFired());
        PlatFaultDisarm();
    }
    ForgetSlotStore();
}

int main(int argc, char** argv) {
    int child = RunChildScenario(argc, argv, kScenarios,
                                 static_cast<int>(sizeof(kScenarios) / sizeof(kScenarios[0])));
    if (child >= 0) {
        return child;
    }
    return RunCheckCases(argc, argv);
}
