// SPDX-License-Identifier: MIT
// Reading hidraw nodes from sysfs: which nodes exist, their report descriptors and their IDs.
// Everything comes from the hid parent device, so that boxes without a USB parent (uhid) are
// found the same way, and nothing needs the node itself to be opened.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/hidraw/hidraw_internal.h"

HidrawRoots g_hidrawRoots = {"/sys", "/dev"};

namespace {

// Reads a whole small file; returns its length, or -1.
int ReadSmallFile(const char* path, unsigned char* bytes, size_t capacity) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t total = 0;
    while (total < capacity) {
        ssize_t got = read(fd, bytes + total, capacity - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                total = static_cast<size_t>(-1);
            }
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    return total == static_cast<size_t>(-1) ? -1 : static_cast<int>(total);
}

// "hidraw12" gives 12; anything else -1.
int MinorOfName(const char* name) {
    if (std::strncmp(name, "hidraw", 6) != 0 || name[6] == '\0') {
        return -1;
    }
    int minor = 0;
    for (const char* p = name + 6; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || minor > 100000) {
            return -1;
        }
        minor = minor * 10 + (*p - '0');
    }
    return minor;
}

bool ParseHex16(const char* text, size_t digits, uint16_t* value) {
    if (digits == 0 || digits > 8) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (v > 0xFFFF) {
        return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

int HidrawListMinors(int* minors, int capacity, int* folderErrno) {
    char folder[256];
    std::snprintf(folder, sizeof(folder), "%s/class/hidraw", g_hidrawRoots.sys);
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        *folderErrno = errno;
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        int minor = MinorOfName(entry->d_name);
        if (minor >= 0 && count < capacity) {
            minors[count++] = minor;
        }
    }
    closedir(dir);
    std::sort(minors, minors + count);
    return count;
}

int HidrawReadDescriptor(int minor, unsigned char* bytes, size_t capacity) {
    char path[256];
    std::snprintf(path, sizeof(path), "%s/class/hidraw/hidraw%d/device/report_descriptor",
                  g_hidrawRoots.sys, minor);
    return ReadSmallFile(path, bytes, capacity);
}

bool HidrawParseHidId(const char* uevent, uint16_t* vendorId, uint16_t* productId) {
    for (const char* line = uevent; line != nullptr && *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        if (length > 7 && std::strncmp(line, "HID_ID=", 7) == 0) {
            // bus:vendor:product, each in hex; vendor and product are 16-bit values.
            const char* bus = line + 7;
            const char* limit = line + length;
            const char* colon1 = static_cast<const char*>(std::memchr(bus, ':', limit - bus));
            if (colon1 == nullptr) {
                return false;
            }
            const char* vendor = colon1 + 1;
            const char* colon2 = static_cast<const char*>(std::memchr(vendor, ':', limit - vendor));
            if (colon2 == nullptr) {
                return false;
            }
            const char* product = colon2 + 1;
            return ParseHex16(vendor, static_cast<size_t>(colon2 - vendor), vendorId) &&
                   ParseHex16(product, static_cast<size_t>(limit - product), productId);
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

bool HidrawReadIds(int minor, uint16_t* vendorId, uint16_t* productId) {
    char path[256];
    std::snprintf(path, sizeof(path), "%s/class/hidraw/hidraw%d/device/uevent", g_hidrawRoots.sys,
                  minor);
    unsigned char text[4096];
    int length = ReadSmallFile(path, text, sizeof(text) - 1);
    if (length < 0) {
        return false;
    }
    text[length] = '\0';
    return HidrawParseHidId(reinterpret_cast<const char*>(text), vendorId, productId);
}

bool HidrawParsePath(const char* path, int* minor, int* collection) {
    if (path == nullptr) {
        return false;
    }
    size_t devLength = std::strlen(g_hidrawRoots.dev);
    if (std::strncmp(path, g_hidrawRoots.dev, devLength) != 0 || path[devLength] != '/') {
        return false;
    }
    char name[32];
    const char* node = path + devLength + 1;
    const char* mark = std::strchr(node, '#');
    size_t nameLength = mark != nullptr ? static_cast<size_t>(mark - node) : std::strlen(node);
    if (nameLength >= sizeof(name)) {
        return false;
    }
    std::memcpy(name, node, nameLength);
    name[nameLength] = '\0';
    *minor = MinorOfName(name);
    if (*minor < 0) {
        return false;
    }
    *collection = 0;
    if (mark == nullptr) {
        return true;
    }
    if (std::strncmp(mark, "#col", 4) != 0 || mark[4] < '1' || mark[4] > '9') {
        return false;
    }
    int k = 0;
    for (const char* p = mark + 4; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || k > kHidrawMaxCollections) {
            return false;
        }
        k = k * 10 + (*p - '0');
    }
    if (k < 1 || k > kHidrawMaxCollections) {
        return false;
    }
    *collection = k;
    return true;
}
