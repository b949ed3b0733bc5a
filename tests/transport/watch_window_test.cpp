// SPDX-License-Identifier: MIT
// The watch window on the message pump: the first detection after opening, the settling of
// device-change bursts, removal events, the model-3 wake-up, and the host window's life.
// Times are checked only from below; counts are taken after generous pumping.
#include "transport/watch_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_models.h"
#include "platform/sim/sim_state.h"
#include "tests/transport/pumped_transport.h"
#include "transport/device_records.h"
#include "transport/report_routines.h"
#include "transport/transport_state.h"

namespace {

constexpr char kDetectStart[] = "---- usb detect start!\n";

using std::chrono::milliseconds;

class WatchWindow : public PumpedTransport {
protected:
    int Detections() const { return DebugLinesEqual(kDetectStart); }

    // Opens the transport and lets its first detection pass.
    void OpenAndSettle() {
        ASSERT_NE(Open(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return Detections() == 1; }));
        PumpFor(50);
    }
};

TEST_F(WatchWindow, AnnouncesBoxesPresentAtOpenAfterTheFirstDetection) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(LbSimPlugBox(4), 0);
    TestClock::time_point opened = TestClock::now();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(FindUsbDvice(0), 0);  // nothing opens before the detection

    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 2; }));
    std::vector<HostEvent> inserted = Events(LB_EVT_DEVICE_INSERTED);
    EXPECT_EQ(inserted[0].value, 1);
    EXPECT_EQ(inserted[1].value, 2);
    EXPECT_EQ(inserted[0].window, host_);
    EXPECT_GE(inserted[0].at - opened, milliseconds(150));
    EXPECT_EQ(Detections(), 1);
    EXPECT_EQ(DebugLinesEqual("---- Usb Watch window create !\n"), 1);
    EXPECT_EQ(DebugLinesEqual("---- Device Attach!\n"), 2);
    EXPECT_EQ(GetDeviceStatus(), 1);
}

// A burst of changes gives one pair of detections: 50 ms after the last change, and 100 ms
// after that. Each change is handled as soon as it is posted, and nothing is dispatched while
// the test waits between changes, so no timer can fire inside the burst however slow the
// machine is; a settle timer that a change failed to restart is overdue when the pumping
// starts and fires at once, too early.
TEST_F(WatchWindow, TenChangesTenMillisecondsApartGiveTwoDetections) {
    OpenAndSettle();
    PlatWindow watch = g_transport.watchWindow.load();
    ASSERT_NE(watch, nullptr);
    ClearRecords();

    TestClock::time_point lastChange;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) {
            PlatSleep(10);
        }
        lastChange = TestClock::now();
        ASSERT_EQ(PlatPostMessage(watch, PLAT_WM_DEVICECHANGE, 7, 0), 1);
        // Posted messages come out before any due timer: the change is handled before a timer
        // could be.
        LbMessage message{};
        do {
            ASSERT_EQ(LbPeekMessage(&message), 1);
            LbDispatchMessage(&message);
        } while (message.window != watch || message.message != PLAT_WM_DEVICECHANGE);
    }
    EXPECT_EQ(Detections(), 0);
    ASSERT_TRUE(PumpUntil([&] { return Detections() == 2; }));
    PumpFor(300);
    EXPECT_EQ(Detections(), 2);
    EXPECT_EQ(DebugLinesEqual("---- usb detect timer\n"), 1);
    std::vector<TestClock::time_point> starts;
    TestClock::time_point settled;
    for (const auto& line : DebugLines()) {
        if (line.first == kDetectStart) {
            starts.push_back(line.second);
        } else if (line.first == "---- usb detect timer\n") {
            settled = line.second;
        }
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[0] - lastChange, milliseconds(kSettleDelayMs));
    // The second detection's timer is set after the settle timer's line.
    EXPECT_GE(starts[1] - settled, milliseconds(kSecondDetectionDelayMs));
}

TEST_F(WatchWindow, UnpluggingGivesEventTwoWithTheSlotAndAnEmptySecondDetection) {
    int first = LbSimPlugBox(1);
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 2; }));
    PumpFor(50);
    ClearRecords();

    TestClock::time_point unplugged = TestClock::now();
    ASSERT_EQ(LbSimUnplug(first), 1);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_REMOVED).size() == 1; }));
    std::vector<HostEvent> removed = Events(LB_EVT_DEVICE_REMOVED);
    EXPECT_EQ(removed[0].value, 1);
    EXPECT_GE(removed[0].at - unplugged, milliseconds(35));
    EXPECT_EQ(DebugLinesEqual("---- Device Dettach\n"), 1);
    ASSERT_TRUE(PumpUntil([&] { return Detections() == 2; }));
    PumpFor(200);
    EXPECT_EQ(Events(LB_EVT_DEVICE_REMOVED).size(), 1u);
    EXPECT_EQ(FindUsbDvice(0), 2);
    EXPECT_EQ(FindUsbDvice(1), 0);
}

TEST_F(WatchWindow, ARescanRequestFromAnotherThreadWorksLikeADeviceChange) {
    OpenAndSettle();
    ClearRecords();
    std::thread reader([] { RequestDeviceRescan(); });
    reader.join();
    ASSERT_TRUE(PumpUntil([&] { return Detections() == 2; }));
    ASSERT_NE(LbSimPlugBox(2), 0);  // plugging broadcasts a change as well
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
}

TEST_F(WatchWindow, TheModel3WakeUpCallsTheDecoderWithItsSlot) {
    OpenAndSettle();
    PlatWindow watch = g_transport.watchWindow.load();
    EXPECT_EQ(DeviceWatchProc(watch, kModel3DataMessage, 4, 3), 0);
    EXPECT_EQ(CallbackCount(), 1);
    EXPECT_EQ(LastCallbackSlot(), 4);
    ASSERT_EQ(PlatPostMessage(watch, kModel3DataMessage, 6, 3), 1);
    ASSERT_TRUE(PumpUntil([&] { return CallbackCount() == 2; }));
    EXPECT_EQ(LastCallbackSlot(), 6);
}

TEST_F(WatchWindow, OtherTimersAndPowerMessagesDoNothing) {
    OpenAndSettle();
    PlatWindow watch = g_transport.watchWindow.load();
    ClearRecords();
    EXPECT_EQ(DeviceWatchProc(watch, PLAT_WM_TIMER, 1234, 0), 0);
    EXPECT_EQ(DeviceWatchProc(watch, PLAT_WM_POWERBROADCAST, 4, 0), 0);
    PumpFor(250);
    EXPECT_EQ(Detections(), 0);
}

TEST_F(WatchWindow, ASecondOpenKeepsTheWindowAndItsEventWindow) {
    LbHandle handle = Open();
    ASSERT_NE(handle, nullptr);
    PlatWindow watch = g_transport.watchWindow.load();
    LbWindow other = LbCreateWindow(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Open(other), handle);
    EXPECT_EQ(g_transport.watchWindow.load(), watch);

    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].window, host_);
    LbDestroyWindow(other);
}

TEST_F(WatchWindow, DevicesOpenWithoutEventsWhenTheHostWindowIsGone) {
    LbWindow doomed = LbCreateWindow(nullptr, nullptr);
    ASSERT_NE(Open(doomed), nullptr);
    ASSERT_EQ(LbDestroyWindow(doomed), 1);
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_TRUE(PumpUntil([] { return FindUsbDvice(0) == 1; }));
    PumpFor(200);
    EXPECT_EQ(DebugLinesEqual("---- Device Attach!\n"), 1);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_INSERTED).empty());
}

// A box unplugged and plugged back on the same path before the detection runs is a new device:
// the record of the old one, whose reader has ended, is removed (event 2) before the box is
// opened again (event 1) under the same slot, and the new box is read.
class WatchWindowReplug : public WatchWindow, public ::testing::WithParamInterface<int> {};

TEST_P(WatchWindowReplug, ABoxBackWithinTheSettleTimeIsRemovedAndOpenedAgain) {
    const int model = GetParam();
    const SimModel* row = SimModelOf(model);
    ASSERT_NE(row, nullptr);
    const char path[] = "\\\\?\\hid#replugged";
    auto plug = [&] {
        return LbSimPlug(row->vendorId, row->productId, row->usagePage, path, model, 0, 0);
    };
    int first = plug();
    ASSERT_NE(first, 0);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
    PumpFor(200);
    const intptr_t slot = Events(LB_EVT_DEVICE_INSERTED)[0].value;
    ASSERT_EQ(slot, 1);
    DeviceRecord* old = g_transport.listHead.load();
    ASSERT_NE(old, nullptr);
    ClearRecords();

    ASSERT_EQ(LbSimUnplug(first), 1);
    // Back before the watch window has handled the change, once the old reader has ended.
    for (int waited = 0; waited < 2000 && old->readerState.load() != ReaderState::kEnded;
         ++waited) {
        PlatSleep(1);
    }
    ASSERT_EQ(old->readerState.load(), ReaderState::kEnded);
    PlatSleep(20);
    int again = plug();
    ASSERT_NE(again, 0);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return Detections() >= 2; }));
    PumpFor(200);

    std::vector<HostEvent> removed = Events(LB_EVT_DEVICE_REMOVED);
    std::vector<HostEvent> inserted = Events(LB_EVT_DEVICE_INSERTED);
    ASSERT_EQ(removed.size(), 1u);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(removed[0].value, slot);
    EXPECT_EQ(inserted[0].value, slot);
    EXPECT_LE(removed[0].at, inserted[0].at);
    EXPECT_EQ(FindUsbDvice(static_cast<int>(slot)), slot);
    LbSimInfo info{};
    ASSERT_EQ(LbSimGetInfo(again, &info), 1);
    EXPECT_EQ(info.openHandles, 2);

    ASSERT_EQ(LbSimWaitReading(again, 2000), 1);
    const unsigned char frame[] = {0xFF, 0x03, 0xD1, 0x31, 0x32};
    ASSERT_GT(LbSimFeedBytes(again, frame, sizeof frame, 0), 0);
    EXPECT_TRUE(PumpUntil([] { return CallbackCount() > 0; }));
    EXPECT_EQ(LastCallbackSlot(), slot);
}

INSTANTIATE_TEST_SUITE_P(EveryModel, WatchWindowReplug, ::testing::Values(1, 2, 3, 4));

// Holds the reader in the decoder's call, away from any pending read, until released.
std::atomic<bool> g_holdDecoder{false};
std::atomic<int> g_decoderCalls{0};
int LINEBOX_CALL HoldingCallback(int) {
    ++g_decoderCalls;
    while (g_holdDecoder.load()) {
        PlatSleep(1);
    }
    return 0;
}

// A box unplugged while its reader was busy leaves a reader whose reads now fail at once and
// which goes on; the box plugged back on that path is a new device all the same.
TEST_F(WatchWindow, ABoxBackWhileItsReaderWasBusyIsRemovedAndOpenedAgain) {
    const char path[] = "/sim/busy-reader";
    auto plug = [&] { return LbSimPlug(0x04D9, 0xE002, 0xFF00, path, 1, 0, 0); };
    int first = plug();
    ASSERT_NE(first, 0);
    g_decoderCalls = 0;
    ASSERT_NE(InitUsbDev(LB_DECODE_BUFFER_SIZE, host_, HoldingCallback), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
    PumpFor(200);
    ASSERT_EQ(LbSimWaitReading(first, 2000), 1);
    ClearRecords();

    g_holdDecoder = true;
    const unsigned char frame[] = {0xFF, 0x03, 0xD1, 0x31, 0x32};
    ASSERT_GT(LbSimFeedBytes(first, frame, sizeof frame, 0), 0);
    for (int waited = 0; waited < 2000 && g_decoderCalls.load() == 0; ++waited) {
        PlatSleep(1);
    }
    ASSERT_GT(g_decoderCalls.load(), 0);
    ASSERT_EQ(LbSimUnplug(first), 1);
    int again = plug();
    ASSERT_NE(again, 0);
    g_holdDecoder = false;

    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }, 3000));
    PumpFor(300);
    std::vector<HostEvent> removed = Events(LB_EVT_DEVICE_REMOVED);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].value, 1);
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].value, 1);
    EXPECT_LE(removed[0].at, Events(LB_EVT_DEVICE_INSERTED)[0].at);
    LbSimInfo info{};
    ASSERT_EQ(LbSimGetInfo(again, &info), 1);
    EXPECT_EQ(info.openHandles, 2);
}

// Unplugs the first box plugged as the detection's enumeration runs for the second time.
std::atomic<int> g_enumerations{0};
std::atomic<int> g_unplugOnSecond{0};
void UnplugOnSecondEnumeration() {
    if (++g_enumerations == 2) {
        LbSimUnplug(g_unplugOnSecond.load());
    }
}

struct EnumerationHookGuard {
    explicit EnumerationHookGuard(void (*hook)(),
                                  std::atomic<void (*)()>& slot = g_simEnumerationHook)
        : slot_(slot) {
        slot_.store(hook);
    }
    ~EnumerationHookGuard() { slot_.store(nullptr); }
    std::atomic<void (*)()>& slot_;
};

// A box leaving while a detection enumerates must not make the boxes that stayed look gone:
// only the box that left is removed, and nothing is announced again.
TEST_F(WatchWindow, ABoxLeavingDuringADetectionRemovesOnlyThatBox) {
    int boxes[3];
    for (int& box : boxes) {
        box = LbSimPlugBox(1);
        ASSERT_NE(box, 0);
    }
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 3; }));
    PumpFor(200);
    ClearRecords();

    g_enumerations = 0;
    g_unplugOnSecond = boxes[0];
    EnumerationHookGuard hook(UnplugOnSecondEnumeration);
    RequestDeviceRescan();
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_REMOVED).size() >= 1; }));
    // Every detection the unplug gives has run.
    ASSERT_TRUE(PumpUntil([&] { return Detections() >= 4; }));
    PumpFor(300);

    std::vector<HostEvent> removed = Events(LB_EVT_DEVICE_REMOVED);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].value, 1);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_INSERTED).empty());
    EXPECT_EQ(FindUsbDvice(0), 2);
    EXPECT_EQ(FindNextUsbDvice(2), 3);
}

// Many boxes; the first in enumeration order leaves, the next one just as the second detection
// walks the interfaces, and both come back. Only those two are removed and announced, each
// once, and every box that stayed keeps its slot and hears nothing.
// Whether the second box leaves before the detection's view is taken or after, while the
// detection judges the boxes by it.
class WatchWindowLeavingMoment : public WatchWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchWindowLeavingMoment, TwoBoxesLeavingAcrossDetectionsAmongManyAreTheOnlyOnesReported) {
    constexpr int kBoxes = 28;
    std::vector<std::string> paths;
    std::vector<int> ids;
    for (int i = 0; i < kBoxes; ++i) {
        paths.push_back("/sim/many/" + std::to_string(i));
        ids.push_back(LbSimPlug(0x04D9, 0xE002, 0xFF00, paths.back().c_str(), 1, 0, 0));
        ASSERT_NE(ids.back(), 0);
    }
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(PumpUntil(
        [&] { return Events(LB_EVT_DEVICE_INSERTED).size() == static_cast<size_t>(kBoxes); },
        20000));
    PumpFor(300);
    std::vector<int> slots;
    for (const HostEvent& event : Events(LB_EVT_DEVICE_INSERTED)) {
        slots.push_back(static_cast<int>(event.value));
    }
    ClearRecords();

    g_enumerations = 0;
    g_unplugOnSecond = ids[1];
    {
        // The first box's change gives two detections; the second box leaves as the second
        // one enumerates.
        EnumerationHookGuard hook(UnplugOnSecondEnumeration,
                                  GetParam() ? g_simEnumerationTakenHook : g_simEnumerationHook);
        ASSERT_EQ(LbSimUnplug(ids[0]), 1);
        ASSERT_TRUE(PumpUntil([&] { return g_enumerations.load() >= 4; }, 5000));
        PumpFor(300);
    }
    ASSERT_NE(LbSimPlug(0x04D9, 0xE002, 0xFF00, paths[0].c_str(), 1, 0, 0), 0);
    ASSERT_NE(LbSimPlug(0x04D9, 0xE002, 0xFF00, paths[1].c_str(), 1, 0, 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() >= 2; }, 5000));
    PumpFor(500);

    std::vector<intptr_t> removed;
    std::vector<intptr_t> inserted;
    for (const HostEvent& event : Events(LB_EVT_DEVICE_REMOVED)) {
        removed.push_back(event.value);
    }
    for (const HostEvent& event : Events(LB_EVT_DEVICE_INSERTED)) {
        inserted.push_back(event.value);
    }
    std::sort(removed.begin(), removed.end());
    std::sort(inserted.begin(), inserted.end());
    std::vector<intptr_t> moved = {slots[0], slots[1]};
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(removed, moved);
    EXPECT_EQ(inserted, moved);
    for (int i = 0; i < kBoxes; ++i) {
        EXPECT_EQ(FindUsbDvice(slots[i]), slots[i]) << paths[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, WatchWindowLeavingMoment, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheView" : "BeforeTheView";
                         });

}  // namespace
