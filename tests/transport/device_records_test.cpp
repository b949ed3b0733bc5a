// SPDX-License-Identifier: MIT
// Device lookups by index, the slot table, the sweep, and the teardown of one record.
#include "transport/device_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "base/host_window.h"
#include "platform/platform.h"
#include "tests/support/capture_output.h"
#include "tests/transport/hand_records.h"

namespace {

class DeviceLookup : public ::testing::Test {
protected:
    HandRecordsTest devices_;
};

TEST_F(DeviceLookup, IndexConventions) {
    DeviceRecord* a = MakeHandRecord("dev-a");
    DeviceRecord* b = MakeHandRecord("dev-b");
    DeviceRecord* unlisted = MakeHandRecord("dev-unlisted");
    ListHandRecord(a, 1);
    ListHandRecord(b, 3);
    g_transport.slotTable[2].store(unlisted);  // an entry whose record is not in the list
    g_transport.slotTable[5].store(a);         // an entry above the highest lookup slot (3)

    struct Case {
        int index;
        DeviceRecord* expected;
    };
    const Case cases[] = {
        {0, a},
        {-3, a},
        {-2, a},
        {1, a},
        {3, b},
        {2, nullptr},
        {4, nullptr},
        {5, nullptr},
        {-1, nullptr},
        {-4, nullptr},
        {129, nullptr},
        {511, nullptr},
        {512, nullptr},
        {INT_MAX, nullptr},
        {INT_MIN, nullptr},
    };
    for (const Case& c : cases) {
        DeviceRecord* found = AcquireDeviceRecord(c.index);
        EXPECT_EQ(found, c.expected) << "index " << c.index;
        ReleaseDeviceRecord(found);
    }
    EXPECT_EQ(a->references.load(), 0);
    EXPECT_EQ(b->references.load(), 0);

    g_transport.slotTable[2].store(nullptr);
    g_transport.slotTable[5].store(nullptr);
    CloseDeviceRecord(unlisted);
}

TEST_F(DeviceLookup, EmptyListFindsNothing) {
    for (int index : {0, -2, -3, 1, 128}) {
        EXPECT_EQ(AcquireDeviceRecord(index), nullptr) << "index " << index;
    }
    EXPECT_EQ(FindDeviceSlot(nullptr, false), 0);
    EXPECT_EQ(FindDeviceSlot(nullptr, true), 0);
}

TEST_F(DeviceLookup, FindDeviceSlotReportsAndClearsOnlyItsOwnEntry) {
    DeviceRecord* held = MakeHandRecord("dev-held");
    DeviceRecord* unheld = MakeHandRecord("dev-unheld");
    ListHandRecord(held, 7);
    ListHandRecord(unheld, 0);

    EXPECT_EQ(FindDeviceSlot(unheld, false), 0);
    EXPECT_EQ(FindDeviceSlot(unheld, true), 0);
    EXPECT_EQ(g_transport.slotTable[7].load(), held);

    EXPECT_EQ(FindDeviceSlot(held, false), 7);
    EXPECT_EQ(g_transport.slotTable[7].load(), held);
    EXPECT_EQ(FindDeviceSlot(held, true), 7);
    EXPECT_EQ(g_transport.slotTable[7].load(), nullptr);
    EXPECT_EQ(FindDeviceSlot(held, false), 0);
}

class DeviceSweep : public ::testing::Test {
protected:
    void SetUp() override { g_hostWindow.store(kEventWindow); }
    void TearDown() override { g_hostWindow.store(nullptr); }

    std::vector<intptr_t> RemovedSlots() {
        std::vector<intptr_t> slots;
        for (const PostedMessage& posted : capture_.Posted()) {
            EXPECT_EQ(posted.window, kEventWindow);
            EXPECT_EQ(posted.message, static_cast<uint32_t>(LINEBOX_EVENT_MESSAGE));
            EXPECT_EQ(posted.wParam, static_cast<uintptr_t>(LB_EVT_DEVICE_REMOVED));
            slots.push_back(posted.lParam);
        }
        return slots;
    }

    static inline PlatWindow const kEventWindow = reinterpret_cast<PlatWindow>(0x5A5A);
    HandRecordsTest devices_;
    PlatformCapture capture_;
};

TEST_F(DeviceSweep, RemovesUnmarkedRecordsAfterTheFirstInListOrder) {
    DeviceRecord* a = MakeHandRecord("dev-a");
    DeviceRecord* b = MakeHandRecord("dev-b");
    DeviceRecord* c = MakeHandRecord("dev-c");
    ListHandRecord(a, 1);
    ListHandRecord(b, 2);
    ListHandRecord(c, 3);
    b->present.store(0);
    c->present.store(0);

    SweepAbsentDevices();

    EXPECT_EQ(RemovedSlots(), (std::vector<intptr_t>{2, 3}));
    EXPECT_EQ(g_transport.listHead.load(), a);
    EXPECT_EQ(a->next.load(), nullptr);
    EXPECT_EQ(g_transport.slotTable[2].load(), nullptr);
    EXPECT_EQ(g_transport.slotTable[3].load(), nullptr);
    EXPECT_EQ(AcquireDeviceRecord(1), a);
    ReleaseDeviceRecord(a);
    EXPECT_EQ(capture_.DebugText(), "---- Device Dettach\n---- Device Dettach\n");
}

TEST_F(DeviceSweep, TheFirstRecordGoesLast) {
    DeviceRecord* a = MakeHandRecord("dev-a");
    DeviceRecord* b = MakeHandRecord("dev-b");
    DeviceRecord* c = MakeHandRecord("dev-c");
    ListHandRecord(a, 1);
    ListHandRecord(b, 2);
    ListHandRecord(c, 3);
    ClearPresentMarks();

    SweepAbsentDevices();

    EXPECT_EQ(RemovedSlots(), (std::vector<intptr_t>{2, 3, 1}));
    EXPECT_EQ(g_transport.listHead.load(), nullptr);
}

TEST_F(DeviceSweep, ARecordWithoutSlotIsRemovedWithValueZero) {
    DeviceRecord* a = MakeHandRecord("dev-a");
    DeviceRecord* unslotted = MakeHandRecord("dev-unslotted");
    ListHandRecord(a, 1);
    ListHandRecord(unslotted, 0);
    unslotted->present.store(0);

    SweepAbsentDevices();

    EXPECT_EQ(RemovedSlots(), (std::vector<intptr_t>{0}));
}

// A host thread may still read the decode buffer it was handed when the device goes; the
// block outlives the record (ASan would see a use after free).
TEST_F(DeviceSweep, ADecodeBufferOutlivesItsSweptRecord) {
    ListHandRecord(MakeHandRecord("dev-a"), 1);
    LbDecodeBuffer* handedOut = GetDecodeBuff(1);
    ASSERT_NE(handedOut, nullptr);
    ClearPresentMarks();
    SweepAbsentDevices();
    EXPECT_EQ(GetDecodeBuff(1), nullptr);
    EXPECT_EQ(handedOut->numberLength, 0);
    handedOut->numberText[0] = '5';
}

TEST_F(DeviceSweep, NoEventWindowNoPost) {
    g_hostWindow.store(nullptr);
    ListHandRecord(MakeHandRecord("dev-a"), 1);
    ClearPresentMarks();
    SweepAbsentDevices();
    EXPECT_TRUE(capture_.Posted().empty());
    EXPECT_EQ(capture_.DebugText(), "---- Device Dettach\n");
    EXPECT_EQ(g_transport.listHead.load(), nullptr);
}

class DeviceTeardown : public ::testing::Test {
protected:
    HandRecordsTest devices_;
};

// A host thread still using the record (a write in progress, say) keeps it alive: the
// teardown waits for the reference, and lookups that start meanwhile no longer find it.
TEST_F(DeviceTeardown, WaitsForReferencesHeldByOtherThreads) {
    DeviceRecord* record = MakeHandRecord("dev-a");
    ListHandRecord(record, 1);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<bool> closed{false};
    std::thread user([&] {
        DeviceRecordRef ref(1);
        ASSERT_TRUE(ref);
        holding = true;
        while (!release.load()) {
            std::this_thread::yield();
        }
        // Still ours to read while we hold it.
        EXPECT_STREQ(ref->devicePath, "dev-a");
        EXPECT_FALSE(closed.load());
    });
    while (!holding.load()) {
        std::this_thread::yield();
    }
    std::thread closer([&] {
        UnlinkDeviceRecord(record);
        CloseDeviceRecord(record);
        closed = true;
    });
    while (AcquireDeviceRecord(1) != nullptr) {
        // Unlinking happens first, with no reference taken by this loop when it succeeds.
        ReleaseDeviceRecord(record);
        std::this_thread::yield();
    }
    PlatSleep(30);
    EXPECT_FALSE(closed.load());
    release = true;
    user.join();
    closer.join();
    EXPECT_TRUE(closed.load());
}

TEST_F(DeviceTeardown, AReaderThatNeverStartedDoesNotHoldItUp) {
    DeviceRecord* record = MakeHandRecord("dev-a");  // reader state 2, no thread
    EXPECT_EQ(CloseDeviceRecord(record), 1);
    EXPECT_EQ(CloseDeviceRecord(nullptr), 0);
}

int EndAtOnce(void*) {
    return 0;
}

TEST_F(DeviceTeardown, AReaderThatEndedWithoutReportingDoesNotHoldItUp) {
    DeviceRecord* record = MakeHandRecord("dev-a");
    record->readerThread = PlatCreateThread(EndAtOnce, nullptr, 0, false);
    ASSERT_NE(record->readerThread, nullptr);
    EXPECT_EQ(CloseDeviceRecord(record), 1);
}

struct StopWatcher {
    DeviceRecord* record;
    std::atomic<bool> sawStop{false};
};

int WaitForDeviceStop(void* argument) {
    auto* watcher = static_cast<StopWatcher*>(argument);
    watcher->record->readerState.store(ReaderState::kRunning);
    PlatHandle stop = watcher->record->deviceStopEvent;
    PlatWaitAny(&stop, 1, PLAT_INFINITE);
    watcher->sawStop = true;
    watcher->record->readerState.store(ReaderState::kEnded);
    return 0;
}

TEST_F(DeviceTeardown, SetsTheDeviceStopEventAndWaitsForTheReaderToEnd) {
    DeviceRecord* record = MakeHandRecord("dev-a");
    record->deviceStopEvent = PlatCreateEvent(nullptr);
    StopWatcher watcher{record};
    record->readerThread = PlatCreateThread(WaitForDeviceStop, &watcher, 0, false);
    ASSERT_NE(record->readerThread, nullptr);
    EXPECT_EQ(CloseDeviceRecord(record), 1);
    EXPECT_TRUE(watcher.sawStop.load());
}

class DeviceQueries : public ::testing::Test {
protected:
    HandRecordsTest devices_;
};

TEST_F(DeviceQueries, WithNoDeviceOpen) {
    unsigned char buffer[8] = {};
    EXPECT_EQ(ReadUSBDev(0, buffer, 8, 100, 0), -1);
    EXPECT_EQ(WriteUSBDev(0, buffer, 8, 0), -1);
    EXPECT_EQ(GetDecodeBuff(-3), nullptr);
    EXPECT_EQ(GetDeviceStatus(), 0);
    EXPECT_EQ(FindUsbDvice(0), 0);
    EXPECT_EQ(FindNextUsbDvice(0), 0);
}

TEST_F(DeviceQueries, WalkingTwoDevicesInSlotsTwoAndOne) {
    ListHandRecord(MakeHandRecord("dev-first"), 2);
    ListHandRecord(MakeHandRecord("dev-second"), 1);
    struct Case {
        int (*call)(int);
        const char* name;
        int index;
        int expected;
    };
    const Case cases[] = {
        {FindUsbDvice, "FindUsbDvice", 0, 2},
        {FindUsbDvice, "FindUsbDvice", -3, 2},
        {FindUsbDvice, "FindUsbDvice", 1, 1},
        {FindUsbDvice, "FindUsbDvice", 3, 0},
        {FindNextUsbDvice, "FindNextUsbDvice", 2, 1},
        {FindNextUsbDvice, "FindNextUsbDvice", 1, 0},
        {FindNextUsbDvice, "FindNextUsbDvice", 0, 2},
        {FindNextUsbDvice, "FindNextUsbDvice", -3, 1},
        {FindNextUsbDvice, "FindNextUsbDvice", -2, 1},
        {FindNextUsbDvice, "FindNextUsbDvice", -1, 0},
        {FindNextUsbDvice, "FindNextUsbDvice", 129, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(c.index), c.expected) << c.name << "(" << c.index << ")";
    }
    EXPECT_EQ(GetDeviceStatus(), 1);
}

TEST_F(DeviceQueries, AnEmptySlotFindsNoDeviceWhileOthersAreOpen) {
    DeviceRecord* record = MakeHandRecord("dev-a");
    ListHandRecord(record, 1);
    g_transport.highestLookupSlot.store(8);
    unsigned char buffer[8] = {};
    EXPECT_EQ(ReadUSBDev(5, buffer, 8, 100, 0), -1);
    EXPECT_EQ(WriteUSBDev(5, buffer, 8, 0), -1);
    EXPECT_EQ(GetDecodeBuff(5), nullptr);
    EXPECT_EQ(GetDecodeBuff(1), record->decodeBuffer);
}

TEST_F(DeviceQueries, NullBuffersWithAPositiveLengthMoveNothing) {
    ListHandRecord(MakeHandRecord("dev-a"), 1);
    EXPECT_EQ(WriteUSBDev(1, nullptr, 9, 0), 0);
    EXPECT_EQ(ReadUSBDev(1, nullptr, 9, 100, 0), 0);
}

TEST(TransportEntries, TheAudioTransferEntryMovesNoData) {
    unsigned char buffer[16] = {};
    EXPECT_EQ(USBReplay(nullptr, buffer, 16, 100, 0), 1);
    EXPECT_EQ(USBHaltTransfer(nullptr, nullptr, -1, 0, 0), 1);
    // Recording must not be told that bytes arrived.
    EXPECT_EQ(USBRecord(nullptr, buffer, 16, 100, 0), 0);
    EXPECT_EQ(GetStatusString(), nullptr);
    EXPECT_EQ(UnInitUsbDev(nullptr), 0);
}

}  // namespace
