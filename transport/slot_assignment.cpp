// SPDX-License-Identifier: MIT
// Slot assignment from the slot store.
#include "transport/slot_assignment.h"

#include <cstring>

#include "platform/platform.h"
#include "transport/device_records.h"

namespace {

// The store is searched through at most this many values, with names and data of at most 512
// bytes; a store at that size gives no new numbers.
constexpr int kMaxStoredValues = 511;
constexpr size_t kValueBufferSize = 512;
constexpr int kEverySlotTaken = kSlotCount + 1;

struct StoreScan {
    int foundSlot = 0;   // the number stored for this path, if usable
    int valuesSeen = 0;  // where the enumeration stopped
    bool taken[kSlotCount + 1] = {};
};

bool InSlotRange(uint32_t number) {
    return number >= 1 && number <= kSlotCount;
}

uint32_t LittleEndianWord(const unsigned char* data, size_t length) {
    if (length < 4) {
        return 0;
    }
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// Reads the store's values: the one named exactly by the path gives its slot; every other
// DWORD value marks its number taken. A prefix match would hand one device the number of
// another whose path merely starts the same way (hidraw1 and hidraw10), so names must match
// whole.
void ScanStore(PlatSlotStore store, const char* path, StoreScan* scan) {
    char name[kValueBufferSize];
    unsigned char data[kValueBufferSize];
    int index = 0;
    for (; index < kMaxStoredValues; ++index) {
        uint32_t type = 0;
        size_t dataLength = sizeof(data);
        if (!PlatSlotStoreEnum(store, index, name, sizeof(name), &type, data, &dataLength)) {
            break;
        }
        name[sizeof(name) - 1] = '\0';
        uint32_t number = LittleEndianWord(data, dataLength <= sizeof(data) ? dataLength : 0);
        if (std::strcmp(name, path) == 0) {
            if (InSlotRange(number)) {
                scan->foundSlot = static_cast<int>(number);
            }
        } else if (type == PLAT_REG_DWORD && InSlotRange(number)) {
            scan->taken[number] = true;
        }
    }
    scan->valuesSeen = index;
}

// Under the lookup lock: the lowest number neither taken in the store nor held by an open
// device, or 0.
int LowestFreeSlotLocked(const bool* taken) {
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        if (!taken[slot] && g_transport.slotTable[slot].load() == nullptr) {
            return slot;
        }
    }
    return 0;
}

int HighestHeldSlotLocked() {
    for (int slot = kSlotCount; slot >= 1; --slot) {
        if (g_transport.slotTable[slot].load() != nullptr) {
            return slot;
        }
    }
    return 0;
}

// A lookup accepts slots up to highestLookupSlot; it never drops below an open device's slot,
// which a store emptied behind our back would otherwise cause.
void SetHighestLookupSlotLocked(int count) {
    int held = HighestHeldSlotLocked();
    g_transport.highestLookupSlot.store(count > held ? count : held);
}

// Without a store every number is given from memory: the lowest one no open device holds.
// Such numbers last only while the library runs.
int AssignWithoutStore(DeviceRecord* record) {
    bool noneTaken[kSlotCount + 1] = {};
    SpinLockHold hold(g_deviceLookupLock);
    int slot = LowestFreeSlotLocked(noneTaken);
    if (slot != 0) {
        g_transport.slotTable[slot].store(record);
    }
    int count = g_transport.highestLookupSlot.load();
    SetHighestLookupSlotLocked(slot > count ? slot : count);
    return slot;
}

}  // namespace

int AssignDeviceSlot(DeviceRecord* record) {
    if (record == nullptr || record->devicePath == nullptr) {
        return 0;
    }
    PlatSlotStore store = PlatOpenSlotStore();
    if (store == nullptr) {
        return AssignWithoutStore(record);
    }
    StoreScan scan;
    ScanStore(store, record->devicePath, &scan);

    int slot = 0;
    int count = scan.valuesSeen;
    {
        SpinLockHold hold(g_deviceLookupLock);
        if (scan.foundSlot != 0 && g_transport.slotTable[scan.foundSlot].load() != nullptr) {
            // Another open device holds the stored number (given from memory while the store
            // could not be written): this one gets a number of its own.
            scan.taken[scan.foundSlot] = true;
            scan.foundSlot = 0;
        }
        if (scan.foundSlot != 0) {
            slot = scan.foundSlot;
            g_transport.slotTable[slot].store(record);
        } else if (scan.valuesSeen < kMaxStoredValues) {
            slot = LowestFreeSlotLocked(scan.taken);
            if (slot != 0) {
                g_transport.slotTable[slot].store(record);
                count = slot;
            } else {
                count = kEverySlotTaken;
            }
        }
        SetHighestLookupSlotLocked(count);
    }
    if (slot != 0 && scan.foundSlot == 0) {
        // When this write fails the number still holds for this run; the slot table keeps
        // other devices from being given it again.
        PlatSlotStoreSetDword(store, record->devicePath, static_cast<uint32_t>(slot));
    }
    PlatCloseSlotStore(store);
    return slot;
}
