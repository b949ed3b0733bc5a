// SPDX-License-Identifier: MIT
// The monitor's search for supported boxes the user may not open, on a made-up sysfs and /dev.
#include "tools/monitor/box_access.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FakeNodes : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linebox-box-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "sys");
        fs::create_directories(root_ / "dev");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A hidraw node with the given HID_ID line; `node`: "file" (opens), "dir" (cannot be
    // opened for writing), "none" (missing).
    void AddNode(const std::string& name, const std::string& hidId, const std::string& node) {
        fs::create_directories(root_ / "sys" / name / "device");
        std::ofstream(root_ / "sys" / name / "device" / "uevent")
            << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=box\n";
        if (node == "file") {
            std::ofstream(root_ / "dev" / name) << "";
        } else if (node == "dir") {
            fs::create_directories(root_ / "dev" / name);
        }
    }
    std::vector<ClosedBox> Find() { return FindClosedBoxes(sys(), (root_ / "dev").string()); }
    std::string sys() const { return (root_ / "sys").string(); }
    std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

    fs::path root_;
};

TEST_F(FakeNodes, ReportsOnlySupportedBoxesThatCannotBeOpened) {
    AddNode("hidraw0", "0003:000004D9:0000E002", "none");  // model 1, no node
    AddNode("hidraw1", "0003:000004D9:00001702", "none");  // a keyboard of the same vendor
    AddNode("hidraw2", "0003:00002488:00008007", "dir");   // model 4, last product
    AddNode("hidraw3", "0003:00002488:00008008", "dir");   // past model 4's products
    AddNode("hidraw4", "0003:00000C76:00001685", "file");  // model 3, opens
    std::vector<ClosedBox> closed = Find();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].node, dev("hidraw0"));
    EXPECT_EQ(closed[0].vendorId, 0x04D9);
    EXPECT_EQ(closed[0].productId, 0xE002);
    EXPECT_EQ(closed[0].reason, std::strerror(ENOENT));
    EXPECT_EQ(closed[1].node, dev("hidraw2"));
    EXPECT_EQ(closed[1].productId, 0x8007);
    EXPECT_EQ(closed[1].reason, std::strerror(EISDIR));
}

TEST_F(FakeNodes, UnreadableOrMissingSysfsReportsNothing) {
    AddNode("hidraw0", "not an id", "none");
    fs::create_directories(root_ / "sys" / "hidraw1");  // no device/uevent
    EXPECT_TRUE(Find().empty());
    EXPECT_TRUE(FindClosedBoxes((root_ / "absent").string(), "/dev").empty());
}

}  // namespace
