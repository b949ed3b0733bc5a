// Finds boxes that are plugged in but that this user may not open: hidraw nodes of the
// supported vendor and product IDs, read from sysfs without opening anything, that then refuse
// to open for reading and writing.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/monitor/monitor.h"

namespace {

struct BoxId {
    unsigned vendor;
    unsigned product;
};

// The vendor and product IDs of the four box models.
constexpr BoxId kBoxIds[] = {
    {0x04D9, 0xE002}, {0x04D9, 0x2832}, {0x0C76, 0x1685}, {0x2488, 0x8001}};

bool IsBox(unsigned vendor, unsigned product) {
    for (const BoxId& id : kBoxIds) {
        if (id.vendor == vendor && id.product == product) {
            return true;
        }
    }
    return false;
}

// HID_ID=0003:000004D9:0000E002 in the node's uevent file.
bool ReadHidId(const std::string& ueventPath, unsigned* vendor, unsigned* product) {
    std::ifstream uevent(ueventPath);
    std::string line;
    while (std::getline(uevent, line)) {
        unsigned bus = 0;
        if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, vendor, product) == 3) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<UnopenableBox> FindUnopenableBoxes(const std::string& sysRoot,
                                               const std::string& devRoot) {
    std::vector<UnopenableBox> found;
    std::string classDir = sysRoot + "/class/hidraw";
    DIR* dir = opendir(classDir.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("hidraw", 0) != 0) {
            continue;
        }
        unsigned vendor = 0;
        unsigned product = 0;
        if (!ReadHidId(classDir + "/" + name + "/device/uevent", &vendor, &product) ||
            !IsBox(vendor, product)) {
            continue;
        }
        std::string node = devRoot + "/" + name;
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        found.push_back({node, vendor, product, std::strerror(errno)});
    }
    closedir(dir);
    return found;
}
