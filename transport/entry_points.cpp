// SPDX-License-Identifier: MIT
// The transport's exported reads, writes and queries. Every lookup holds a reference on the
// record for as long as it uses it, so a device swept out meanwhile is freed only afterwards.
#include "platform/platform.h"
#include "transport/device_records.h"
#include "transport/transport_state.h"

int LINEBOX_CALL ReadUSBDev(int index, unsigned char* buffer, int capacity, int timeoutMs, int) {
    DeviceRecordRef record(index);
    if (!record) {
        return -1;
    }
    if (buffer == nullptr && capacity > 0) {
        return 0;
    }
    return record->profile.readRoutine(index, buffer, capacity, timeoutMs);
}

int LINEBOX_CALL WriteUSBDev(int index, const unsigned char* data, int length, int) {
    DeviceRecordRef record(index);
    if (!record) {
        return -1;
    }
    if (data == nullptr && length > 0) {
        return 0;
    }
    return record->profile.writeRoutine(index, data, length);
}

// The block outlives the device (see retired_decode_buffers.cpp), as hosts read it without
// knowing about device changes.
LbDecodeBuffer* LINEBOX_CALL GetDecodeBuff(int index) {
    DeviceRecordRef record(index);
    return record ? record->decodeBuffer : nullptr;
}

int LINEBOX_CALL GetDeviceStatus(void) {
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* first = g_transport.listHead.load();
    int following = 0;
    for (DeviceRecord* walk = first != nullptr ? first->next.load() : nullptr; walk != nullptr;
         walk = walk->next.load()) {
        ++following;
    }
    return following;
}

const char* LINEBOX_CALL GetStatusString(void) {
    return nullptr;
}

int LINEBOX_CALL FindUsbDvice(int index) {
    SpinLockHold hold(g_deviceLookupLock);
    return FindDeviceSlotLocked(FindDeviceRecordLocked(index), false);
}

int LINEBOX_CALL FindNextUsbDvice(int index) {
    SpinLockHold hold(g_deviceLookupLock);
    DeviceRecord* chosen = nullptr;
    if (index == 0) {
        // Unlike everywhere else, 0 here means the first device itself.
        chosen = g_transport.listHead.load();
    } else if (index == kIndexFirstDevice || index == kIndexEveryDevice) {
        DeviceRecord* first = g_transport.listHead.load();
        chosen = first != nullptr ? first->next.load() : nullptr;
    } else if (index >= 1 && index <= kSlotCount) {
        DeviceRecord* record = FindDeviceRecordLocked(index);
        chosen = record != nullptr ? record->next.load() : nullptr;
    }
    return FindDeviceSlotLocked(chosen, false);
}

int LINEBOX_CALL UsbPnpDevDetect(void) {
    return 0;
}
int LINEBOX_CALL PrintDeviceConfigurations(void) {
    return 0;
}

// The audio transfer entry moves no data. Playback only needs it to accept every chunk;
// a recording must not be told that bytes arrived, so it hears of none.
int LINEBOX_CALL USBReplay(LbHandle, unsigned char*, int, int, int) {
    return 1;
}
int LINEBOX_CALL USBHaltTransfer(LbHandle, unsigned char*, int, int, int) {
    return 1;
}
int LINEBOX_CALL USBRecord(LbHandle, unsigned char*, int, int, int) {
    return 0;
}
