// SPDX-License-Identifier: MIT
#include "tests/hidraw/fake_sysfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

void Write(const std::string& path, const void* bytes, size_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

}  // namespace

FakeSysfs::FakeSysfs() : saved_(g_hidrawRoots) {
    char pattern[] = "/tmp/lb-fake-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
    sys_ = root_ + "/sys";
    dev_ = root_ + "/dev";
    mkdir(sys_.c_str(), 0755);
    mkdir((sys_ + "/class").c_str(), 0755);
    mkdir((sys_ + "/class/hidraw").c_str(), 0755);
    mkdir(dev_.c_str(), 0755);
    g_hidrawRoots = {sys_.c_str(), dev_.c_str()};
}

FakeSysfs::~FakeSysfs() {
    g_hidrawRoots = saved_;
    std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
}

void FakeSysfs::AddNode(int minor, uint16_t vendorId, uint16_t productId,
                        const unsigned char* descriptor, size_t length) {
    std::string node = sys_ + "/class/hidraw/hidraw" + std::to_string(minor);
    mkdir(node.c_str(), 0755);
    mkdir((node + "/device").c_str(), 0755);
    Write(node + "/device/report_descriptor", descriptor, length);
    char id[96];
    std::snprintf(id, sizeof(id), "DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\nHID_NAME=box\n",
                  vendorId, productId);
    WriteUevent(minor, id);
    mkfifo(NodePath(minor).c_str(), 0600);
}

void FakeSysfs::WriteUevent(int minor, const std::string& text) {
    Write(sys_ + "/class/hidraw/hidraw" + std::to_string(minor) + "/device/uevent", text.data(),
          text.size());
}

std::string FakeSysfs::NodePath(int minor) const {
    return dev_ + "/hidraw" + std::to_string(minor);
}
