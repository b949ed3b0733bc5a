// SPDX-License-Identifier: MIT
// Library start and stop against the real transport with no box present: the claim, the
// lifecycle trace lines, the stop events and the final pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/audio_job.h"
#include "api/library_state.h"
#include "api/load_notification.h"
#include "api/run_mode.h"
#include "base/host_window.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "platform/platform.h"
#include "tests/support/capture_output.h"
#include "trace/trace.h"
#include "transport/transport_state.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kInitLine = "++++++++++++++++++> Func: InitQKUsb\n";
const std::string kMutexLine = "-------------------> Create mutex\n";
const std::string kEndLine = "++++++++++++++++++> Func: EndQKUsb\n";
const std::string kCloseLine = "-------------------### Close mutex\n";
const std::string kEndEndLine = "++++++++++++++++++> Func: EndQKUsb end\n";

LbWindow const kHostWindow = reinterpret_cast<LbWindow>(0x7002);

// Each test process gets its own runtime folder, so that the single-instance claim of one
// test never meets another's.
class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/linebox-api-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        runtimeFolder_ = folder;
        setenv("XDG_RUNTIME_DIR", folder, 1);
        unsetenv(kRunModeVariable);
    }
    void TearDown() override {
        EndQKUsb();
        std::filesystem::remove_all(runtimeFolder_);
        unsetenv("XDG_RUNTIME_DIR");
    }

    std::string runtimeFolder_;
};

// With the debugger output and posted messages captured.
class LibraryStartTest : public RuntimeFolderTest {
protected:
    // The lines of this library alone (the transport writes its own as well).
    Lines LifecycleLines() {
        Lines ours;
        for (const auto& line : capture_.DebugLines()) {
            for (const auto* known :
                 {&kInitLine, &kMutexLine, &kEndLine, &kCloseLine, &kEndEndLine}) {
                if (line == *known) {
                    ours.push_back(line);
                }
            }
        }
        return ours;
    }

    PlatformCapture capture_;
};

typedef int(LINEBOX_CALL* StartCall)(int, LbWindow);

TEST_F(LibraryStartTest, EndWithoutStartWritesOneLineEachTime) {
    EndQKUsb();
    EndQKUsb();
    EXPECT_EQ(capture_.DebugLines(), (Lines{kEndLine, kEndLine}));
}

// A window the transport refuses leaves the library claimed but not started, until EndQKUsb.
TEST_F(LibraryStartTest, RefusedWindowLeavesTheClaimHeldUntilEnd) {
    struct {
        const char* name;
        StartCall start;
        LbWindow window;
        int isWindow;
    } cases[] = {
        {"InitQKUsb, null window", InitQKUsb, nullptr, 1},
        {"InitQKUsb, not a window", InitQKUsb, kHostWindow, 0},
        {"TestInitQKUsb, null window", TestInitQKUsb, nullptr, 1},
        {"TestInitQKUsb, not a window", TestInitQKUsb, kHostWindow, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.SetIsWindowResult(c.isWindow);
        capture_.Clear();
        EXPECT_EQ(c.start(0, c.window), 0);
        EXPECT_EQ(capture_.DebugLines(), (Lines{kInitLine, kMutexLine}));
        EXPECT_NE(g_libraryState.mutex, nullptr);
        EXPECT_EQ(g_libraryState.started.load(), 0);
        EXPECT_EQ(g_libraryState.recordStopEvent.load(), nullptr);
        EXPECT_EQ(g_libraryState.replayStopEvent.load(), nullptr);
        EXPECT_EQ(g_hostWindow.load(), nullptr);            // no event goes anywhere
        EXPECT_EQ(g_driverTable.writeUsbDev, WriteUSBDev);  // bound all the same

        capture_.Clear();
        EXPECT_EQ(c.start(0, c.window), -1);
        EXPECT_EQ(capture_.DebugLines(), (Lines{kInitLine}));

        capture_.Clear();
        auto before = Clock::now();
        EndQKUsb();
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(1000));
        EXPECT_EQ(capture_.DebugLines(), (Lines{kEndLine, kCloseLine, kEndEndLine}));
        EXPECT_EQ(g_libraryState.mutex, nullptr);
    }
}

TEST_F(LibraryStartTest, ClaimHeldElsewhereGivesMinusOneAndChangesNothing) {
    bool existed = true;
    PlatHandle other = PlatCreateNamedMutex("eTavloBoxMutex", &existed);
    ASSERT_NE(other, nullptr);
    ASSERT_FALSE(existed);
    g_driverTable = {};

    setenv(kRunModeVariable, kTraceModeValue, 1);
    SetTraceEnabled(0);
    EXPECT_EQ(InitQKUsb(0, kHostWindow), -1);
    EXPECT_EQ(TraceEnabled(), 1);  // re-evaluated even so
    EXPECT_EQ(capture_.DebugLines(), (Lines{kInitLine, kMutexLine}));
    EXPECT_EQ(g_libraryState.mutex, nullptr);
    EXPECT_EQ(g_driverTable.writeUsbDev, nullptr);

    capture_.Clear();
    EndQKUsb();
    EXPECT_EQ(capture_.DebugLines(), (Lines{kEndLine}));

    // Once the other holder lets go, the library can be claimed.
    PlatCloseHandle(other);
    unsetenv(kRunModeVariable);
    EXPECT_EQ(InitQKUsb(0, nullptr), 0);
    EXPECT_EQ(TraceEnabled(), 0);
}

TEST_F(LibraryStartTest, StartedLibraryHasStopEventsAndEndClosesThem) {
    ASSERT_EQ(InitQKUsb(0, kHostWindow), 1);
    EXPECT_EQ(g_libraryState.started.load(), 1);
    EXPECT_EQ(g_hostWindow.load(), kHostWindow);
    LbHandle transport = g_libraryState.transportHandle.load();
    EXPECT_NE(transport, nullptr);
    PlatHandle replay = g_libraryState.replayStopEvent.load();
    ASSERT_NE(replay, nullptr);
    ASSERT_NE(g_libraryState.recordStopEvent.load(), nullptr);
    EXPECT_FALSE(PlatEventIsSet(replay));
    EXPECT_EQ(InitQKUsb(0, kHostWindow), -1);
    EXPECT_EQ(GetDeviceId(), 0);  // no box

    // Jobs that are running when the library ends are stopped with it.
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    std::vector<unsigned char> audio(8000);
    ASSERT_EQ(StartPlay(8000, audio.data()), 1);

    capture_.Clear();
    EndQKUsb();
    EXPECT_EQ(LifecycleLines(), (Lines{kEndLine, kCloseLine, kEndEndLine}));
    EXPECT_EQ(g_libraryState.started.load(), 0);
    EXPECT_EQ(g_libraryState.replayStopEvent.load(), nullptr);
    EXPECT_EQ(g_libraryState.recordStopEvent.load(), nullptr);
    EXPECT_EQ(g_libraryState.transportHandle.load(), transport);
    EXPECT_EQ(g_hostWindow.load(), nullptr);
    EXPECT_EQ(AudioJobsAlive(), 0);

    // And it starts again.
    EXPECT_EQ(InitQKUsb(0, kHostWindow), 1);
}

TEST_F(LibraryStartTest, LoadAndUnloadNotices) {
    LibraryLoadNotification(true);
    EXPECT_EQ(capture_.DebugLines(), (Lines{"---- Usb drvier V1 Dll loading.\n"}));

    ASSERT_EQ(InitQKUsb(0, nullptr), 0);
    capture_.Clear();
    LibraryLoadNotification(false);
    EXPECT_EQ(capture_.DebugLines(),
              (Lines{"---- Usb drvier Dll unload\n", kEndLine, kCloseLine, kEndEndLine}));
    EXPECT_EQ(g_libraryState.mutex, nullptr);
}

// The host side of a started library on Linux: a window of the message pump, pumped on the
// thread that started the library, with a simulated box.
std::vector<std::pair<uintptr_t, intptr_t>> g_hostEvents;

intptr_t LINEBOX_CALL HostWindowProc(LbWindow, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        g_hostEvents.emplace_back(wParam, lParam);
    }
    return 0;
}

// Dispatches messages until an event with the code has arrived; its value, or -1.
intptr_t PumpUntilEvent(uintptr_t code) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        for (auto [c, value] : g_hostEvents) {
            if (c == code) {
                return value;
            }
        }
        if (LbWaitMessage(10) != 0) {
            LbMessage message;
            while (LbPeekMessage(&message) == 1 && message.message != LB_WM_QUIT) {
                LbDispatchMessage(&message);
            }
        }
    }
    return -1;
}

TEST_F(RuntimeFolderTest, StartedWithABoxOfModel2) {
    LbSimReset();
    g_hostEvents.clear();
    LbWindow host = LbCreateWindow(HostWindowProc, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(InitQKUsb(0, host), 1);
    ASSERT_NE(LbSimPlugBox(2), 0);
    EXPECT_EQ(PumpUntilEvent(LB_EVT_DEVICE_INSERTED), 1);
    EXPECT_EQ(GetDeviceId(), 2);

    // The transport's audio entry accepts each chunk as 1 byte and records nothing.
    std::vector<unsigned char> audio(2000);
    ASSERT_EQ(StartPlay(2000, audio.data()), 1);
    EXPECT_EQ(PumpUntilEvent(LB_EVT_PLAY_DONE), 3);
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    EXPECT_EQ(StopRecord(), 1);
    EXPECT_EQ(PumpUntilEvent(LB_EVT_RECORD_STOPPED), 0);
    EXPECT_EQ(stream.str(), "");

    EndQKUsb();
    EXPECT_EQ(GetDeviceId(), 0);
    LbDestroyWindow(host);
    LbSimReset();
}

}  // namespace
