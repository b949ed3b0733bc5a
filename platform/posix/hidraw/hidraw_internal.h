// SPDX-License-Identifier: MIT
// Pieces of the hidraw backend that do not touch devices: the report descriptor summary, the
// sysfs reading and the uevent parsing. Kept apart so that they can be checked on any machine.
#ifndef LINEBOX_PLATFORM_POSIX_HIDRAW_INTERNAL_H
#define LINEBOX_PLATFORM_POSIX_HIDRAW_INTERNAL_H

#include <cstddef>
#include <cstdint>

// ---- Report descriptor ------------------------------------------------------------------
constexpr int kHidrawMaxCollections = 16;

// One top-level collection, as Windows shows it as a HID interface of its own.
struct HidrawCollection {
    uint16_t usagePage;
    uint16_t usage;
    uint8_t reportIds[32];        // bit i: report ID i belongs to this collection
    uint32_t inputReportLength;   // bytes with the leading report-ID byte, 0 when none
    uint32_t outputReportLength;  // bytes with the leading report-ID byte, 0 when none
};

struct HidrawDescriptor {
    bool usesReportIds;
    int collectionCount;  // top-level collections found, at most kHidrawMaxCollections
    HidrawCollection collections[kHidrawMaxCollections];
};

// Summarises a report descriptor. False when it holds no top-level collection or breaks off
// inside an item; *out is then empty. Never reads outside `bytes`.
bool HidrawParseDescriptor(const unsigned char* bytes, size_t length, HidrawDescriptor* out);

inline bool HidrawCollectionHasReport(const HidrawCollection& c, unsigned id) {
    return id < 256 && (c.reportIds[id / 8] & (1u << (id % 8))) != 0;
}

// ---- sysfs ------------------------------------------------------------------------------
// The tree the backend reads; "/sys" and "/dev" except in tests.
struct HidrawRoots {
    const char* sys;
    const char* dev;
};
extern HidrawRoots g_hidrawRoots;

// The hidraw minors present, ascending. Returns how many were found (at most capacity), or -1
// when the hidraw class folder cannot be read; *folderErrno then holds the reason.
int HidrawListMinors(int* minors, int capacity, int* folderErrno);

// Reads the report descriptor of a node from sysfs. Returns its length, or -1.
int HidrawReadDescriptor(int minor, unsigned char* bytes, size_t capacity);

// Vendor and product from HID_ID=bus:vendor:product of the hid parent's uevent.
bool HidrawReadIds(int minor, uint16_t* vendorId, uint16_t* productId);

// Parses "HID_ID=0003:000004D9:0000E002" out of a uevent text (lines KEY=VALUE).
bool HidrawParseHidId(const char* uevent, uint16_t* vendorId, uint16_t* productId);

// Splits a device path "<dev>/hidrawN" or "<dev>/hidrawN#colK" into minor and collection
// (0 for the plain form). False for anything else.
bool HidrawParsePath(const char* path, int* minor, int* collection);

// ---- uevents ----------------------------------------------------------------------------
// True when one netlink message (the kernel's "action@devpath\0KEY=VALUE\0..." or udev's
// "libudev" form) says a hidraw node was added or removed.
bool HidrawUeventIsNodeChange(const unsigned char* message, size_t length);

// Starts the hot-plug monitor thread once; later calls do nothing.
void HidrawStartHotplugMonitor();
// Ends the monitor thread and waits for it. Called when the library is unloaded.
void HidrawStopHotplugMonitor();

#endif  // LINEBOX_PLATFORM_POSIX_HIDRAW_INTERNAL_H
