// SPDX-License-Identifier: MIT
// The monitor's view of boxes that are plugged in but that this user may not open; the search
// itself, with the supported IDs the udev rule lists, is box_access's.
#include <string>
#include <vector>

#include "tools/monitor/box_access.h"
#include "tools/monitor/monitor.h"

std::vector<UnopenableBox> FindUnopenableBoxes(const std::string& sysRoot,
                                               const std::string& devRoot) {
    std::vector<UnopenableBox> found;
    for (const ClosedBox& box : FindClosedBoxes(sysRoot + "/class/hidraw", devRoot)) {
        found.push_back({box.node, box.vendorId, box.productId, box.reason});
    }
    return found;
}
