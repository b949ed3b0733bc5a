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

// Opens the first supported interface, in enumeration order, that is not open yet. Marks
// every open record whose interface it passes as present. Returns the new device's slot,
// kOpenedWithoutSlot, or kNoDeviceOpened when there is none. Watch window's thread only.
int DiscoverNextDevice();

enum DeviceInterfaceOutcome { kInterfaceEnd, kInterfaceSkipped, kInterfaceOpened };
// One member index of the enumeration. On kInterfaceOpened, *path (release with PlatFreePath)
// and *writeHandle are the caller's.
DeviceInterfaceOutcome OpenDeviceInterface(int memberIndex, char** path, PlatDevice* writeHandle);

// Builds the record of an opened interface of model `key`, lists it, gives it its slot and
// starts its reader thread. Takes over both handles and the path in every case. Returns the
// slot, kOpenedWithoutSlot or kOpenFailed.
int OpenDeviceRecord(char* path, int key, PlatDevice readHandle, PlatDevice writeHandle);

#endif  // LINEBOX_TRANSPORT_DISCOVERY_H
