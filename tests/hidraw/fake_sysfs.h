// SPDX-License-Identifier: MIT
// A throw-away sysfs and /dev tree for the hidraw backend: each node has its hid parent's
// uevent and report descriptor, and a FIFO in place of the character device.
#ifndef LINEBOX_TESTS_VM_FAKE_SYSFS_H
#define LINEBOX_TESTS_VM_FAKE_SYSFS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/hidraw/hidraw_internal.h"

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    void AddNode(int minor, uint16_t vendorId, uint16_t productId, const unsigned char* descriptor,
                 size_t length);
    void WriteUevent(int minor, const std::string& text);
    std::string NodePath(int minor) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    std::string sys_;
    std::string dev_;
    HidrawRoots saved_;
};

#endif  // LINEBOX_TESTS_VM_FAKE_SYSFS_H
