// Discovery: one pass over the present HID interfaces, opening at most one new device.
#include "transport/discovery.h"

#include <cstring>

#include "transport/device_profiles.h"
#include "transport/device_records.h"

namespace {

// The model key of the interface behind the handle, or 0 when it is no supported model or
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
    return profile != nullptr ? profile->key : 0;
}

// Marks the record open on this path present; false when no record has the path. Only this
// thread changes the list, so it is walked without the lookup lock.
bool MarkOpenDevicePresent(const char* path) {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        if (walk->devicePath != nullptr && std::strcmp(walk->devicePath, path) == 0) {
            walk->present.store(1);
            return true;
        }
    }
    return false;
}

void SkipInterface(char* path, PlatDevice writeHandle) {
    PlatHidClose(writeHandle);
    PlatFreePath(path);
}

}  // namespace

DeviceInterfaceOutcome OpenDeviceInterface(int memberIndex, char** path, PlatDevice* writeHandle) {
    char* found = nullptr;
    int outcome = PlatHidInterfacePath(memberIndex, &found);
    if (outcome == PLAT_ENUM_END) {
        return kInterfaceEnd;
    }
    if (outcome != PLAT_ENUM_PATH || found == nullptr) {
        return kInterfaceSkipped;
    }
    if (MarkOpenDevicePresent(found)) {
        PlatFreePath(found);
        return kInterfaceSkipped;
    }
    PlatDevice device = PlatHidOpen(found, true);
    if (device == nullptr) {
        PlatFreePath(found);
        return kInterfaceSkipped;
    }
    *path = found;
    *writeHandle = device;
    return kInterfaceOpened;
}

int DiscoverNextDevice() {
    for (int memberIndex = 0;; ++memberIndex) {
        char* path = nullptr;
        PlatDevice writeHandle = nullptr;
        DeviceInterfaceOutcome outcome = OpenDeviceInterface(memberIndex, &path, &writeHandle);
        if (outcome == kInterfaceEnd) {
            return kNoDeviceOpened;
        }
        if (outcome == kInterfaceSkipped) {
            continue;
        }
        int key = IdentifyModel(writeHandle);
        if (key == 0) {
            SkipInterface(path, writeHandle);
            continue;
        }
        PlatDevice readHandle = PlatHidOpen(path, false);
        if (readHandle == nullptr) {
            // Without a read handle there is no reader thread; try again at the next detection.
            SkipInterface(path, writeHandle);
            continue;
        }
        int result = OpenDeviceRecord(path, key, readHandle, writeHandle);
        if (result != kOpenFailed) {
            return result;
        }
    }
}
