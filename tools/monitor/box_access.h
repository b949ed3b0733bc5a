// SPDX-License-Identifier: MIT
// Boxes the monitor sees but may not open: the library skips a box whose node the user may not
// read and write, so a machine without the udev rule would look like one without a box.
#ifndef LINEBOX_TOOLS_MONITOR_BOX_ACCESS_H
#define LINEBOX_TOOLS_MONITOR_BOX_ACCESS_H

#include <cstdint>
#include <string>
#include <vector>

// The vendor and product IDs of the supported models, as the udev rule lists them.
struct BoxId {
    uint16_t vendorId;
    uint16_t firstProductId;
    uint16_t lastProductId;
};
extern const BoxId kBoxIds[4];

struct ClosedBox {
    std::string node;  // "/dev/hidraw3"
    uint16_t vendorId;
    uint16_t productId;
    std::string reason;  // strerror of the failed open
};

// The hidraw nodes under sysfsRoot ("/sys/class/hidraw") whose HID IDs are a supported box's
// and whose node under devRoot ("/dev") cannot be opened for reading and writing.
std::vector<ClosedBox> FindClosedBoxes(const std::string& sysfsRoot, const std::string& devRoot);

#endif  // LINEBOX_TOOLS_MONITOR_BOX_ACCESS_H
