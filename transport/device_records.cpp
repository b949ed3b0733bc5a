// SPDX-License-Identifier: MIT
// Device lookups by index, the present marks and the sweep, and the teardown of one record.
#include "transport/device_records.h"

#include <cstdlib>

#include "base/host_window.h"
#include "platform/platform.h"
#include "transport/device_events.h"

SpinLock g_deviceLookupLock;
Mutex g_deviceManagementLock;

namespace {

// How often a teardown looks again at a reader thread, and at references still held.
constexpr uint32_t kReaderPollMs = 20;
constexpr uint32_t kReferencePollMs = 5;
constexpr int kLargestIndex = 511;

bool IsListed(const DeviceRecord* record) {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        if (walk == record) {
            return true;
        }
    }
    return false;
}

// A reader thread sets its state to kEnded just before it returns. One that was never created
// cannot report anything, and one that ended some other way is seen through its handle, so
// neither keeps the teardown waiting.
void WaitForReaderThread(DeviceRecord* record) {
    PlatHandle thread = record->readerThread;
    if (thread == nullptr) {
        return;
    }
    while (record->readerState.load() != ReaderState::kEnded &&
           !PlatJoinThread(thread, kReaderPollMs)) {
    }
    // kEnded comes right before the thread's last trace line; let it return before its
    // record goes away.
    PlatJoinThread(thread, PLAT_INFINITE);
}

void WaitForReferences(DeviceRecord* record) {
    while (record->references.load(std::memory_order_acquire) != 0) {
        PlatSleep(kReferencePollMs);
    }
}

void RemoveAbsentDevice(DeviceRecord* record) {
    int slot = UnlinkDeviceRecord(record);
    PlatDebugOutput("---- Device Dettach\n");
    // Event 2 follows the box's last events, once its reader has ended.
    record->removalEvent = true;
    record->removalSlot = slot;
    CloseDeviceRecord(record);
}

}  // namespace

DeviceRecord* FindDeviceRecordLocked(int index) {
    if (index == 0) {
        index = kIndexFirstDevice;
    }
    if (index > kLargestIndex || index > g_transport.highestLookupSlot.load()) {
        return nullptr;
    }
    if (index == kIndexFirstDevice || index == kIndexEveryDevice) {
        return g_transport.listHead.load();
    }
    if (index < 1 || index > kSlotCount) {
        return nullptr;
    }
    DeviceRecord* record = g_transport.slotTable[index].load();
    return record != nullptr && IsListed(record) ? record : nullptr;
}

DeviceRecord* AcquireDeviceRecord(int index) {
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* record = FindDeviceRecordLocked(index);
    if (record != nullptr) {
        record->references.fetch_add(1, std::memory_order_relaxed);
    }
    return record;
}

DeviceRecord* AcquireNextListedRecord(const DeviceRecord* after) {
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* next =
        after == nullptr || !IsListed(after) ? g_transport.listHead.load() : after->next.load();
    if (next != nullptr) {
        next->references.fetch_add(1, std::memory_order_relaxed);
    }
    return next;
}

void ReleaseDeviceRecord(DeviceRecord* record) {
    if (record != nullptr) {
        record->references.fetch_sub(1, std::memory_order_release);
    }
}

int FindDeviceSlotLocked(DeviceRecord* record, bool clear) {
    if (record == nullptr) {
        return 0;
    }
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        if (g_transport.slotTable[slot].load() == record) {
            if (clear) {
                g_transport.slotTable[slot].store(nullptr);
            }
            return slot;
        }
    }
    return 0;
}

int FindDeviceSlot(DeviceRecord* record, bool clear) {
    SpinLockHold hold(g_deviceLookupLock);
    return FindDeviceSlotLocked(record, clear);
}

void AppendDeviceRecord(DeviceRecord* record) {
    record->next.store(nullptr);
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* tail = g_transport.listHead.load();
    if (tail == nullptr) {
        g_transport.listHead.store(record);
        return;
    }
    while (tail->next.load() != nullptr) {
        tail = tail->next.load();
    }
    tail->next.store(record);
}

int UnlinkDeviceRecord(DeviceRecord* record) {
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* head = g_transport.listHead.load();
    if (head == record) {
        g_transport.listHead.store(record->next.load());
    } else {
        for (DeviceRecord* walk = head; walk != nullptr; walk = walk->next.load()) {
            if (walk->next.load() == record) {
                walk->next.store(record->next.load());
                break;
            }
        }
    }
    record->next.store(nullptr);
    int slot = FindDeviceSlotLocked(record, true);
    // A record holds one entry; empty any other all the same, so nothing can reach it.
    while (FindDeviceSlotLocked(record, true) != 0) {
    }
    return slot;
}

void ClearPresentMarks() {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        walk->present.store(0);
    }
}

void SweepAbsentDevicesWhere(bool (*chosen)(const DeviceRecord* record, const void* context),
                             const void* context) {
    DeviceRecord* first = g_transport.listHead.load();
    if (first == nullptr) {
        return;
    }
    auto removable = [&](const DeviceRecord* record) {
        return record->present.load() == 0 && (chosen == nullptr || chosen(record, context));
    };
    DeviceRecord* walk = first->next.load();
    while (walk != nullptr) {
        DeviceRecord* following = walk->next.load();
        if (removable(walk)) {
            RemoveAbsentDevice(walk);
        }
        walk = following;
    }
    if (removable(first)) {
        RemoveAbsentDevice(first);
    }
}

void SweepAbsentDevices() {
    SweepAbsentDevicesWhere(nullptr, nullptr);
}

int CloseDeviceRecord(DeviceRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    if (record->deviceStopEvent != nullptr) {
        PlatSetEvent(record->deviceStopEvent);
    }
    WaitForReaderThread(record);
    WaitForReferences(record);

    if (record->readCompletion != nullptr) {
        PlatDestroyTransfer(record->readCompletion);
        record->readCompletion = nullptr;
    }
    if (record->writeCompletion != nullptr) {
        PlatDestroyTransfer(record->writeCompletion);
        record->writeCompletion = nullptr;
    }
    if (record->deviceStopEvent != nullptr) {
        PlatCloseHandle(record->deviceStopEvent);
        record->deviceStopEvent = nullptr;
    }
    if (record->readHandle != nullptr) {
        PlatHidClose(record->readHandle);
        record->readHandle = nullptr;
    }
    if (record->writeHandle != nullptr) {
        PlatHidClose(record->writeHandle);
        record->writeHandle = nullptr;
    }
    if (record->readerThread != nullptr) {
        PlatCloseHandle(record->readerThread);
        record->readerThread = nullptr;
    }
    if (!RetireDeviceEvents(record)) {
        FreeDeviceRecord(record);
    }
    return 1;
}

void FreeDeviceRecord(DeviceRecord* record) {
    ChunkQueueFree(&record->receiveSpill);
    ReleaseQunue(&record->receiveQueue);
    std::free(record->devicePath);
    RetireDecodeBuffer(record->decodeBuffer, record->decodeBufferSize);
    delete record;
}
