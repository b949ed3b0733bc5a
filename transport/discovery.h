// SPDX-License-Identifier: MIT
// Discovery: finding the supported HID interfaces that are not open yet and opening them.
#ifndef LINEBOX_TRANSPORT_DISCOVERY_H
#define LINEBOX_TRANSPORT_DISCOVERY_H

#include "platform/platform.h"

// Results of DiscoverNextDevice and OpenDeviceRecord besides a slot number 1..128.
constexpr int kNoDeviceOpened = 0;
// A device was opened, but every slot number is taken: it is reachable as a listed device
// (index -3 when it is the first) and is announced with event 1, value 0.
constexpr int kOpenedWithoutSlot = -1;
// OpenDeviceRecord only: the record could not be built; its handles and path are released.
constexpr int kOpenFailed = -2;

// One view of the present HID interfaces, taken once per detection: presence and openings are
// both judged from it, so interfaces coming and going during the pass cannot hide a box that
// stayed or keep one that left. Entries are null where a path could not be read.
struct InterfaceSnapshot {
    char** paths;
    int count;
};
// False (nothing to release) when the view cannot be had; nothing can be judged then.
bool TakeInterfaceSnapshot(InterfaceSnapshot* snapshot);
void ReleaseInterfaceSnapshot(InterfaceSnapshot* snapshot);
bool SnapshotHoldsPath(const InterfaceSnapshot& snapshot, const char* path);

// Marks present every open record whose path the view holds, unless its reader has ended or
// the device it was opened on has gone: a box on that path now is a new device.
void MarkPresentDevices(const InterfaceSnapshot& snapshot);

// Opens the first supported interface of the view, from *position on, whose path no record
// has; *position moves past it, and the opened path leaves the view for the new record.
// Returns the new device's slot, kOpenedWithoutSlot, or kNoDeviceOpened when there is none.
// Watch window's thread only.
int DiscoverNextDeviceIn(InterfaceSnapshot* snapshot, int* position);
// The same over a view of its own, after marking the open records it holds as present.
int DiscoverNextDevice();

enum DeviceInterfaceOutcome { kInterfaceEnd, kInterfaceSkipped, kInterfaceOpened };
// One member of the view. On kInterfaceOpened the path leaves the view: *path (release with
// PlatFreePath) and *writeHandle are the caller's.
DeviceInterfaceOutcome OpenDeviceInterface(InterfaceSnapshot* snapshot, int memberIndex,
                                           char** path, PlatDevice* writeHandle);

// Builds the record of an opened interface of model `model`, lists it, gives it its slot and
// starts its reader thread. Takes over both handles and the path in every case. Returns the
// slot, kOpenedWithoutSlot or kOpenFailed.
int OpenDeviceRecord(char* path, int model, PlatDevice readHandle, PlatDevice writeHandle);

#endif  // LINEBOX_TRANSPORT_DISCOVERY_H
