// SPDX-License-Identifier: MIT
#include "tests/transport/hand_records.h"

#include <cstdlib>
#include <cstring>

#include "transport/device_profiles.h"
#include "transport/device_records.h"

DeviceRecord* MakeHandRecord(const char* path, int model) {
    auto* record = new DeviceRecord{};
    record->profile = *FindDeviceProfile(model);
    record->devicePath = static_cast<char*>(std::malloc(std::strlen(path) + 1));
    std::strcpy(record->devicePath, path);
    record->decodeBuffer = static_cast<LbDecodeBuffer*>(std::calloc(1, LB_DECODE_BUFFER_SIZE));
    record->decodeBufferSize = LB_DECODE_BUFFER_SIZE;
    record->present.store(1);
    record->readerState.store(ReaderState::kCreated);
    return record;
}

void ListHandRecord(DeviceRecord* record, int slot) {
    AppendDeviceRecord(record);
    if (slot >= 1 && slot <= kSlotCount) {
        g_transport.slotTable[slot].store(record);
        if (g_transport.highestLookupSlot.load() < slot) {
            g_transport.highestLookupSlot.store(slot);
        }
    }
}

void ClearTransportDevices() {
    for (DeviceRecord* first = g_transport.listHead.load(); first != nullptr;
         first = g_transport.listHead.load()) {
        UnlinkDeviceRecord(first);
        CloseDeviceRecord(first);
    }
    for (int slot = 0; slot <= kSlotCount; ++slot) {
        g_transport.slotTable[slot].store(nullptr);
    }
    g_transport.highestLookupSlot.store(0);
    ReleaseRetiredDecodeBuffers();
}
