// SPDX-License-Identifier: MIT
// Slot numbers from the per-user slot store: first and second device, re-plugging, bad
// stored numbers, a full store, and a store that cannot be opened.
#include "transport/slot_assignment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/platform/temp_runtime_dir.h"
#include "tests/transport/hand_records.h"
#include "transport/device_records.h"

namespace {

class SlotAssignment : public ::testing::Test {
protected:
    // A listed record without a slot, as discovery hands it over.
    DeviceRecord* Listed(const char* path) {
        DeviceRecord* record = MakeHandRecord(path);
        ListHandRecord(record, 0);
        return record;
    }

    // The value stored under a name, or -1.
    static int StoredSlot(const char* name) {
        PlatSlotStore store = PlatOpenSlotStore();
        if (store == nullptr) {
            return -1;
        }
        int found = -1;
        for (int index = 0;; ++index) {
            char valueName[512];
            unsigned char data[512];
            size_t length = sizeof data;
            uint32_t type = 0;
            if (!PlatSlotStoreEnum(store, index, valueName, sizeof valueName, &type, data,
                                   &length)) {
                break;
            }
            if (std::strcmp(valueName, name) == 0 && type == PLAT_REG_DWORD && length == 4) {
                found = data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24;
            }
        }
        PlatCloseSlotStore(store);
        return found;
    }

    static void Store(const char* name, uint32_t value) {
        PlatSlotStore store = PlatOpenSlotStore();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(PlatSlotStoreSetDword(store, name, value));
        PlatCloseSlotStore(store);
    }

    static void Remove(DeviceRecord* record) {
        UnlinkDeviceRecord(record);
        CloseDeviceRecord(record);
    }

    TempRuntimeDir runtime_;
    HandRecordsTest devices_;
};

TEST_F(SlotAssignment, FirstSecondAndReplugged) {
    DeviceRecord* first = Listed("/sim/box-a");
    EXPECT_EQ(AssignDeviceSlot(first), 1);
    EXPECT_EQ(g_transport.highestLookupSlot.load(), 1);
    EXPECT_EQ(g_transport.slotTable[1].load(), first);
    EXPECT_EQ(StoredSlot("/sim/box-a"), 1);

    DeviceRecord* second = Listed("/sim/box-b");
    EXPECT_EQ(AssignDeviceSlot(second), 2);
    EXPECT_EQ(g_transport.highestLookupSlot.load(), 2);
    EXPECT_EQ(StoredSlot("/sim/box-b"), 2);

    Remove(first);
    DeviceRecord* again = Listed("/sim/box-a");
    EXPECT_EQ(AssignDeviceSlot(again), 1);
    EXPECT_EQ(g_transport.highestLookupSlot.load(), 2);  // two values enumerated
    EXPECT_EQ(g_transport.slotTable[1].load(), again);
}

TEST_F(SlotAssignment, StoredNumbersOutsideOneTo128CountAsAbsent) {
    for (uint32_t bad : {0u, 129u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        Store("/sim/box-bad", bad);
        Store("/sim/other", 1);
        DeviceRecord* record = Listed("/sim/box-bad");
        EXPECT_EQ(AssignDeviceSlot(record), 2);
        EXPECT_EQ(StoredSlot("/sim/box-bad"), 2);  // overwritten
        Remove(record);
    }
}

// A name that merely begins with the path belongs to another device (hidraw1, hidraw10).
TEST_F(SlotAssignment, ValueNamesMustMatchThePathWhole) {
    Store("/dev/hidraw10", 5);
    DeviceRecord* record = Listed("/dev/hidraw1");
    EXPECT_EQ(AssignDeviceSlot(record), 1);
    EXPECT_EQ(StoredSlot("/dev/hidraw10"), 5);
}

TEST_F(SlotAssignment, EveryNumberTakenGivesNoSlotButKeepsTheDevice) {
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        Store(("/sim/old-" + std::to_string(slot)).c_str(), static_cast<uint32_t>(slot));
    }
    DeviceRecord* record = Listed("/sim/new");
    EXPECT_EQ(AssignDeviceSlot(record), 0);
    EXPECT_EQ(g_transport.highestLookupSlot.load(), kSlotCount + 1);
    EXPECT_EQ(FindDeviceSlot(record, false), 0);
    EXPECT_EQ(StoredSlot("/sim/new"), -1);
    // Still reachable as the first device.
    DeviceRecordRef first(-3);
    EXPECT_EQ(first.get(), record);
}

// The search covers 511 values; a store that full gives no new number, even a free one.
TEST_F(SlotAssignment, AStoreOf511ValuesGivesNoNewNumber) {
    struct Case {
        int values;
        int slot;
    };
    for (Case c : {Case{510, 1}, Case{511, 0}}) {
        SCOPED_TRACE(c.values);
        std::remove(runtime_.File("Kivora.slots").c_str());
        PlatSlotStore store = PlatOpenSlotStore();
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < c.values; ++i) {
            std::string name = "/sim/junk-" + std::to_string(i);
            ASSERT_TRUE(PlatSlotStoreSetDword(store, name.c_str(), 0));
        }
        PlatCloseSlotStore(store);
        DeviceRecord* record = Listed("/sim/new");
        EXPECT_EQ(AssignDeviceSlot(record), c.slot);
        EXPECT_EQ(FindDeviceSlot(record, false), c.slot);
        EXPECT_EQ(StoredSlot("/sim/new"), c.slot != 0 ? c.slot : -1);
        Remove(record);
    }
}

// With the store out of reach every number comes from memory; a second device must not take
// over the first one's entry.
TEST_F(SlotAssignment, WithoutAStoreOpenDevicesKeepDistinctSlots) {
    ASSERT_EQ(mkdir(runtime_.File("Kivora.lock").c_str(), 0700), 0);
    ASSERT_EQ(PlatOpenSlotStore(), nullptr);

    DeviceRecord* first = Listed("/sim/box-a");
    DeviceRecord* second = Listed("/sim/box-b");
    EXPECT_EQ(AssignDeviceSlot(first), 1);
    EXPECT_EQ(AssignDeviceSlot(second), 2);
    EXPECT_EQ(g_transport.slotTable[1].load(), first);
    EXPECT_EQ(g_transport.slotTable[2].load(), second);
    DeviceRecordRef bySlot(2);
    EXPECT_EQ(bySlot.get(), second);
}

// A store emptied behind the library's back must not make an open device unreachable by its
// slot, nor hand its number to another device.
TEST_F(SlotAssignment, AnEmptiedStoreNeitherHidesNorReusesOpenSlots) {
    DeviceRecord* a = Listed("/sim/box-a");
    DeviceRecord* b = Listed("/sim/box-b");
    ASSERT_EQ(AssignDeviceSlot(a), 1);
    ASSERT_EQ(AssignDeviceSlot(b), 2);
    std::remove(runtime_.File("Kivora.slots").c_str());

    DeviceRecord* c = Listed("/sim/box-c");
    EXPECT_EQ(AssignDeviceSlot(c), 3);
    Remove(b);
    DeviceRecord* d = Listed("/sim/box-d");
    EXPECT_EQ(AssignDeviceSlot(d), 2);  // only box-c is stored, but box-a holds 1
    EXPECT_GE(g_transport.highestLookupSlot.load(), 3);
    DeviceRecordRef third(3);
    EXPECT_EQ(third.get(), c);
}

}  // namespace
