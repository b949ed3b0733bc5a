// SPDX-License-Identifier: MIT
// Builders of the netlink messages the hot-plug monitor reads, for its tests.
#ifndef LINEBOX_TESTS_VM_UEVENT_MESSAGES_H
#define LINEBOX_TESTS_VM_UEVENT_MESSAGES_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// Joins texts with zero bytes, as kernel uevent messages hold them.
inline std::vector<unsigned char> KernelUevent(std::initializer_list<std::string> parts) {
    std::vector<unsigned char> bytes;
    for (const std::string& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        bytes.push_back(0);
    }
    return bytes;
}

// A message in udev's format: its 40-byte header, then the properties.
inline std::vector<unsigned char> UdevUevent(std::initializer_list<std::string> properties) {
    std::vector<unsigned char> body = KernelUevent(properties);
    constexpr size_t kHeader = 40;
    std::vector<unsigned char> bytes(kHeader + body.size(), 0);
    std::memcpy(bytes.data(), "libudev", 8);
    uint32_t fields[4] = {htonl(0xFEEDCAFE), kHeader, kHeader, static_cast<uint32_t>(body.size())};
    std::memcpy(bytes.data() + 8, fields, sizeof(fields));
    std::memcpy(bytes.data() + kHeader, body.data(), body.size());
    return bytes;
}

#endif  // LINEBOX_TESTS_VM_UEVENT_MESSAGES_H
