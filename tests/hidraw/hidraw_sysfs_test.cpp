// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_internal.h"
#include "tests/hidraw/fake_sysfs.h"
#include "tests/vm/box_descriptors.h"

namespace {

TEST(HidrawSysfs, HidIdGivesSixteenBitVendorAndProduct) {
    struct Case {
        const char* uevent;
        bool ok;
        uint16_t vendor;
        uint16_t product;
    };
    const Case cases[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:000004D9:0000E002\nHID_NAME=x\n", true, 0x04D9, 0xE002},
        {"HID_ID=0003:00002488:00008007", true, 0x2488, 0x8007},
        {"HID_ID=0003:0000ffff:0000abcd\n", true, 0xFFFF, 0xABCD},
        {"HID_ID=0003:00010000:00000001\n", false, 0, 0},  // not a 16-bit vendor
        {"HID_ID=0003:000004D9\n", false, 0, 0},
        {"HID_ID=0003:0000XYZ9:00000001\n", false, 0, 0},
        {"HID_ID=0003::0001\n", false, 0, 0},
        {"HID_NAME=no id here\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uevent);
        uint16_t vendor = 0;
        uint16_t product = 0;
        ASSERT_EQ(HidrawParseHidId(c.uevent, &vendor, &product), c.ok);
        if (c.ok) {
            EXPECT_EQ(vendor, c.vendor);
            EXPECT_EQ(product, c.product);
        }
    }
}

TEST(HidrawSysfs, DevicePaths) {
    struct Case {
        const char* path;
        bool ok;
        int minor;
        int collection;
    };
    const Case cases[] = {
        {"/dev/hidraw0", true, 0, 0},
        {"/dev/hidraw12", true, 12, 0},
        {"/dev/hidraw3#col2", true, 3, 2},
        {"/dev/hidraw3#col16", true, 3, 16},
        {"/dev/hidraw3#col17", false, 0, 0},
        {"/dev/hidraw3#col0", false, 0, 0},
        {"/dev/hidraw3#col", false, 0, 0},
        {"/dev/hidraw3#colx", false, 0, 0},
        {"/dev/hidraw", false, 0, 0},
        {"/dev/hidrawx", false, 0, 0},
        {"/dev/../etc/passwd", false, 0, 0},
        {"/dev/sda", false, 0, 0},
        {"/devx/hidraw0", false, 0, 0},
        {"hidraw0", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int minor = -1;
        int collection = -1;
        ASSERT_EQ(HidrawParsePath(c.path, &minor, &collection), c.ok);
        if (c.ok) {
            EXPECT_EQ(minor, c.minor);
            EXPECT_EQ(collection, c.collection);
        }
    }
    int minor;
    int collection;
    EXPECT_FALSE(HidrawParsePath(nullptr, &minor, &collection));
}

// The detection's one-call view of the interfaces, in its order; every path readable.
std::vector<std::string> Enumerate() {
    char** list = nullptr;
    int count = -1;
    EXPECT_TRUE(PlatHidInterfacePaths(&list, &count));
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(list[i], nullptr);
        if (list[i] != nullptr) {
            paths.push_back(list[i]);
        }
    }
    PlatFreePathList(list, count);
    return paths;
}

TEST(HidrawSysfs, EnumerationIsByMinorWithOneInterfacePerTopLevelCollection) {
    FakeSysfs fake;
    fake.AddNode(10, 0x04D9, 0xE002, vmbox::kKey1, sizeof(vmbox::kKey1));
    fake.AddNode(2, 0x04D9, 0xE002, vmbox::kTwoCollections, sizeof(vmbox::kTwoCollections));
    fake.AddNode(1, 0x2488, 0x8001, vmbox::kKey4, sizeof(vmbox::kKey4));
    const unsigned char broken[] = {0x06, 0x00};
    fake.AddNode(3, 0x1234, 0x5678, broken, sizeof(broken));

    std::string dev = fake.root() + "/dev";
    std::vector<std::string> expected = {dev + "/hidraw1", dev + "/hidraw2#col1",
                                         dev + "/hidraw2#col2", dev + "/hidraw3",
                                         dev + "/hidraw10"};
    EXPECT_EQ(Enumerate(), expected);
    EXPECT_EQ(Enumerate(), expected);  // a fresh enumeration gives the same order
}

TEST(HidrawSysfs, EachCollectionOpensWithItsOwnUsagePage) {
    FakeSysfs fake;
    fake.AddNode(2, 0x04D9, 0xE002, vmbox::kTwoCollections, sizeof(vmbox::kTwoCollections));
    fake.AddNode(4, 0x0C76, 0x1685, vmbox::kKey3, sizeof(vmbox::kKey3));
    struct Case {
        std::string path;
        bool opens;
        uint16_t page;
    };
    std::string dev = fake.root() + "/dev";
    const Case cases[] = {
        {dev + "/hidraw2#col1", true, 0xFF00}, {dev + "/hidraw2#col2", true, 0xFFA0},
        {dev + "/hidraw2#col3", false, 0},     {dev + "/hidraw4", true, 0x000C},
        {dev + "/hidraw4#col1", false, 0},     {dev + "/hidraw5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PlatDevice device = PlatHidOpen(c.path.c_str(), false);
        ASSERT_EQ(device != nullptr, c.opens);
        if (device == nullptr) {
            continue;
        }
        uint16_t page = 0;
        EXPECT_TRUE(PlatHidUsagePage(device, &page));
        EXPECT_EQ(page, c.page);
        PlatHidClose(device);
    }
}

TEST(HidrawSysfs, AttributesComeFromTheHidParent) {
    FakeSysfs fake;
    fake.AddNode(0, 0x2488, 0x8007, vmbox::kKey4, sizeof(vmbox::kKey4));
    PlatDevice device = PlatHidOpen((fake.root() + "/dev/hidraw0").c_str(), false);
    ASSERT_NE(device, nullptr);
    uint16_t vendor = 0;
    uint16_t product = 0;
    EXPECT_TRUE(PlatHidAttributes(device, &vendor, &product));
    EXPECT_EQ(vendor, 0x2488);
    EXPECT_EQ(product, 0x8007);
    EXPECT_FALSE(PlatHidAttributes(device, nullptr, &product));
    PlatHidClose(device);
    EXPECT_FALSE(PlatHidAttributes(nullptr, &vendor, &product));
    EXPECT_FALSE(PlatHidUsagePage(nullptr, &vendor));
}

std::vector<std::string> g_lines;
void CaptureLine(const char* text) {
    g_lines.push_back(text);
}

TEST(HidrawSysfs, MissingHidrawFolderEndsAtOnceWithOneTraceLine) {
    HidrawRoots saved = g_hidrawRoots;
    g_hidrawRoots = {"/nonexistent-sys", "/nonexistent-dev"};
    auto savedOutput = g_platformCalls.debugOutput;
    g_platformCalls.debugOutput = CaptureLine;
    g_lines.clear();
    for (int detection = 0; detection < 3; ++detection) {
        char** list = nullptr;
        int count = -1;
        EXPECT_TRUE(PlatHidInterfacePaths(&list, &count));  // nothing present, known as such
        EXPECT_EQ(count, 0);
        PlatFreePathList(list, count);
    }
    g_platformCalls.debugOutput = savedOutput;
    g_hidrawRoots = saved;
    ASSERT_EQ(g_lines.size(), 1u);  // said once, not at every detection
    EXPECT_NE(g_lines[0].find("/nonexistent-sys/class/hidraw"), std::string::npos);
    EXPECT_NE(g_lines[0].find("errno 2"), std::string::npos);
}

}  // namespace
