// SPDX-License-Identifier: MIT
// Discovery: one pass over the present HID interfaces, opening at most one new device.
#include "transport/discovery.h"

#include <cstring>

#include "transport/device_profiles.h"
#include "transport/device_records.h"

namespace {

// The model of the interface behind the handle, or 0 when it is no supported model or
// its identity cannot be read.
int IdentifyModel(PlatDevice device) {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t usagePage = 0;
    if (!PlatHidAttributes(device, &vendorId, &productId) ||
        !PlatHidUsagePage(device, &usagePage)) {
        return 0;
    }
    const DeviceProfile* profile = MatchDeviceProfile(vendorId, productId, usagePage);
    return profile != nullptr ? profile->model : 0;
}

// The listed record open on this path, or null. Only this thread changes the list, so it is
// walked without the lookup lock.
DeviceRecord* RecordOnPath(const char* path) {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        if (walk->devicePath != nullptr && std::strcmp(walk->devicePath, path) == 0) {
            return walk;
        }
    }
    return nullptr;
}

void SkipInterface(char* path, PlatDevice writeHandle) {
    PlatHidClose(writeHandle);
    PlatFreePath(path);
}

}  // namespace

bool TakeInterfaceSnapshot(InterfaceSnapshot* snapshot) {
    snapshot->paths = nullptr;
    snapshot->count = 0;
    return PlatHidInterfacePaths(&snapshot->paths, &snapshot->count);
}

void ReleaseInterfaceSnapshot(InterfaceSnapshot* snapshot) {
    PlatFreePathList(snapshot->paths, snapshot->count);
    snapshot->paths = nullptr;
    snapshot->count = 0;
}

bool SnapshotHoldsPath(const InterfaceSnapshot& snapshot, const char* path) {
    if (path == nullptr) {
        return false;
    }
    for (int i = 0; i < snapshot.count; ++i) {
        if (snapshot.paths[i] != nullptr && std::strcmp(snapshot.paths[i], path) == 0) {
            return true;
        }
    }
    return false;
}

// The record stands for the device on its path: its reader has not ended, and the device
// it was opened on has not gone. A reader whose reads fail at once goes on reading (and asks
// for detections), so a box unplugged while its reader was busy shows only in its handle.
bool StandsForItsDevice(const DeviceRecord* record) {
    return record->readerState.load() != ReaderState::kEnded && !PlatHidGone(record->writeHandle);
}

void MarkPresentDevices(const InterfaceSnapshot& snapshot) {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        if (SnapshotHoldsPath(snapshot, walk->devicePath) && StandsForItsDevice(walk)) {
            walk->present.store(1);
        }
    }
}

DeviceInterfaceOutcome OpenDeviceInterface(InterfaceSnapshot* snapshot, int memberIndex,
                                           char** path, PlatDevice* writeHandle) {
    if (memberIndex < 0 || memberIndex >= snapshot->count) {
        return kInterfaceEnd;
    }
    char* found = snapshot->paths[memberIndex];
    // A path that is open already is left to its record. A detection sweeps a record whose
    // reader has ended before it opens anything, so the box now on that path opens anew.
    if (found == nullptr || RecordOnPath(found) != nullptr) {
        return kInterfaceSkipped;
    }
    PlatDevice device = PlatHidOpen(found, true);
    if (device == nullptr) {
        return kInterfaceSkipped;
    }
    snapshot->paths[memberIndex] = nullptr;
    *path = found;
    *writeHandle = device;
    return kInterfaceOpened;
}

int DiscoverNextDeviceIn(InterfaceSnapshot* snapshot, int* position) {
    for (;; ++*position) {
        char* path = nullptr;
        PlatDevice writeHandle = nullptr;
        DeviceInterfaceOutcome outcome =
            OpenDeviceInterface(snapshot, *position, &path, &writeHandle);
        if (outcome == kInterfaceEnd) {
            return kNoDeviceOpened;
        }
        if (outcome == kInterfaceSkipped) {
            continue;
        }
        int model = IdentifyModel(writeHandle);
        if (model == 0) {
            SkipInterface(path, writeHandle);
            continue;
        }
        PlatDevice readHandle = PlatHidOpen(path, false);
        if (readHandle == nullptr) {
            // Without a read handle there is no reader thread; try again at the next detection.
            SkipInterface(path, writeHandle);
            continue;
        }
        int result = OpenDeviceRecord(path, model, readHandle, writeHandle);
        if (result != kOpenFailed) {
            ++*position;
            return result;
        }
    }
}

int DiscoverNextDevice() {
    InterfaceSnapshot snapshot;
    if (!TakeInterfaceSnapshot(&snapshot)) {
        return kNoDeviceOpened;
    }
    MarkPresentDevices(snapshot);
    int position = 0;
    int result = DiscoverNextDeviceIn(&snapshot, &position);
    ReleaseInterfaceSnapshot(&snapshot);
    return result;
}
