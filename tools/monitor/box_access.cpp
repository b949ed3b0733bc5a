// SPDX-License-Identifier: MIT
#include "tools/monitor/box_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// The same rows as the library's profile table and packaging/udev/70-linebox.rules.
const BoxId kBoxIds[4] = {
    {0x2488, 0x8001, 0x8007},
    {0x0C76, 0x1685, 0x1685},
    {0x04D9, 0x2832, 0x2832},
    {0x04D9, 0xE002, 0xE002},
};

namespace {

// Reads HID_ID=BUS:VVVVVVVV:PPPPPPPP from the HID device's uevent.
bool ReadHidIds(const std::string& uevent, uint16_t* vendorId, uint16_t* productId) {
    std::ifstream in(uevent);
    std::string line;
    while (std::getline(in, line)) {
        unsigned bus = 0;
        unsigned vendor = 0;
        unsigned product = 0;
        if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) {
            *vendorId = static_cast<uint16_t>(vendor);
            *productId = static_cast<uint16_t>(product);
            return vendor <= 0xFFFF && product <= 0xFFFF;
        }
    }
    return false;
}

bool Supported(uint16_t vendorId, uint16_t productId) {
    return std::any_of(std::begin(kBoxIds), std::end(kBoxIds), [&](const BoxId& id) {
        return id.vendorId == vendorId && productId >= id.firstProductId &&
               productId <= id.lastProductId;
    });
}

}  // namespace

std::vector<ClosedBox> FindClosedBoxes(const std::string& sysfsRoot, const std::string& devRoot) {
    std::vector<ClosedBox> closed;
    DIR* dir = opendir(sysfsRoot.c_str());
    if (dir == nullptr) {
        return closed;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        if (!ReadHidIds(sysfsRoot + "/" + name + "/device/uevent", &vendorId, &productId) ||
            !Supported(vendorId, productId)) {
            continue;
        }
        std::string node = devRoot + "/" + name;
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        closed.push_back({node, vendorId, productId, std::strerror(errno)});
    }
    return closed;
}
