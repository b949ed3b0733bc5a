// SPDX-License-Identifier: MIT
// Enumeration, paths, opening and identity of simulated interfaces.
#include <string>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

using SimEnumeration = SimTest;

TEST_F(SimEnumeration, ListsInterfacesInPlugOrderAndSkipsUnplugged) {
    EXPECT_TRUE(Enumerate().empty());
    int a = LbSimPlugBox(4);
    int b = LbSimPlugBox(1);
    int c = LbSimPlug(0x1234, 0x0001, 0x0001, "\\\\?\\hid#other", 0, 8, 8);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_GT(c, b);
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{PathOf(a), PathOf(b), "\\\\?\\hid#other"}));

    ASSERT_EQ(LbSimUnplug(b), 1);
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{PathOf(a), "\\\\?\\hid#other"}));
    EXPECT_EQ(LbSimUnplug(b), 0);  // already gone

    // Plugging the same path again puts it last, as a newly arrived device.
    std::string pathB = PathOf(b);
    int again = LbSimPlug(0x04D9, 0xE002, 0xFF00, pathB.c_str(), 1, 0, 0);
    ASSERT_GT(again, c);
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{PathOf(a), "\\\\?\\hid#other", pathB}));
}

TEST_F(SimEnumeration, GeneratedPathsAreUniqueAndStayWhilePlugged) {
    int a = LbSimPlugBox(1);
    int b = LbSimPlugBox(1);
    EXPECT_EQ(PathOf(a).rfind("\\\\?\\hid#vid_04d9&pid_e002#", 0), 0u) << PathOf(a);
    EXPECT_NE(PathOf(a), PathOf(b));
    std::string before = PathOf(a);
    LbSimPlugBox(2);
    LbSimUnplug(b);
    EXPECT_EQ(PathOf(a), before);
}

TEST_F(SimEnumeration, RefusesBadPlugArguments) {
    std::string tooLong(LB_SIM_MAX_PATH, 'x');
    EXPECT_EQ(LbSimPlug(1, 1, 1, "", 1, 0, 0), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, tooLong.c_str(), 1, 0, 0), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, nullptr, 5, 0, 0), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, nullptr, 0, 0, 8), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, nullptr, 0, 8, LB_SIM_MAX_REPORT + 1), 0);
    EXPECT_EQ(LbSimPlugBox(0), 0);
    ASSERT_GT(LbSimPlug(1, 1, 1, "same", 1, 0, 0), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, "same", 1, 0, 0), 0);  // one path, one plugged interface
    EXPECT_TRUE(Enumerate().size() == 1);
}

TEST_F(SimEnumeration, TableFullRefusesThenReusesUnpluggedRecords) {
    std::vector<int> ids;
    for (int i = 0; i < LB_SIM_MAX_INTERFACES; ++i) {
        ids.push_back(LbSimPlugBox(1));
        ASSERT_GT(ids.back(), 0);
    }
    EXPECT_EQ(LbSimPlugBox(1), 0);
    // An unplugged interface still held open keeps its record; a free one is reused.
    ASSERT_NE(Open(ids[0]), nullptr);
    LbSimUnplug(ids[0]);
    EXPECT_EQ(LbSimPlugBox(1), 0);
    LbSimUnplug(ids[1]);
    int reused = LbSimPlugBox(1);
    EXPECT_GT(reused, ids.back());
    EXPECT_EQ(LbSimOutputCount(ids[1]), -1);  // forgotten with its record
    EXPECT_EQ(LbSimOutputCount(ids[0]), 0);
}

struct ModelIdentity {
    int model;
    uint16_t vendorId, productId, usagePage;
    int inputLength, outputLength;
};

class SimModelIdentity : public SimTest, public ::testing::WithParamInterface<ModelIdentity> {};

TEST_P(SimModelIdentity, StandardBoxShowsItsModel) {
    const ModelIdentity& want = GetParam();
    int id = LbSimPlugBox(want.model);
    PlatDevice device = Open(id, true);
    ASSERT_NE(device, nullptr);
    uint16_t vendor = 0, product = 0, page = 0;
    ASSERT_TRUE(PlatHidAttributes(device, &vendor, &product));
    ASSERT_TRUE(PlatHidUsagePage(device, &page));
    EXPECT_EQ(vendor, want.vendorId);
    EXPECT_EQ(product, want.productId);
    EXPECT_EQ(page, want.usagePage);
    LbSimInfo info;
    ASSERT_EQ(LbSimGetInfo(id, &info), 1);
    EXPECT_EQ(info.model, want.model);
    EXPECT_EQ(info.inputReportLength, want.inputLength);
    EXPECT_EQ(info.outputReportLength, want.outputLength);
    EXPECT_EQ(info.openHandles, 1);
}

INSTANTIATE_TEST_SUITE_P(AllModels, SimModelIdentity,
                         ::testing::Values(ModelIdentity{1, 0x04D9, 0xE002, 0xFF00, 9, 9},
                                           ModelIdentity{2, 0x04D9, 0x2832, 0xFF00, 9, 8},
                                           ModelIdentity{3, 0x0C76, 0x1685, 0x000C, 5, 5},
                                           ModelIdentity{4, 0x2488, 0x8001, 0xFF01, 9, 9}));

TEST_F(SimEnumeration, OneBoxWithSeveralCollections) {
    int first = LbSimPlug(0x04D9, 0xE002, 0xFF00, "\\\\?\\hid#vid_04d9&pid_e002&col01", 1, 0, 0);
    int second = LbSimPlug(0x04D9, 0xE002, 0x000C, "\\\\?\\hid#vid_04d9&pid_e002&col02", 1, 0, 0);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    PlatDevice a = Open(first);
    PlatDevice b = Open(second);
    uint16_t pageA = 0, pageB = 0;
    ASSERT_TRUE(PlatHidUsagePage(a, &pageA));
    ASSERT_TRUE(PlatHidUsagePage(b, &pageB));
    EXPECT_EQ(pageA, 0xFF00);
    EXPECT_EQ(pageB, 0x000C);
}

TEST_F(SimEnumeration, OpeningNeedsAPluggedPath) {
    int id = LbSimPlugBox(2);
    std::string path = PathOf(id);
    EXPECT_EQ(PlatHidOpen("\\\\?\\hid#nothing", true), nullptr);
    EXPECT_EQ(PlatHidOpen(nullptr, true), nullptr);
    PlatDevice held = Open(id, true);
    ASSERT_NE(held, nullptr);
    LbSimUnplug(id);
    PlatSetLastError(0);
    EXPECT_EQ(PlatHidOpen(path.c_str(), true), nullptr);
    EXPECT_NE(PlatGetLastError(), 0u);
    uint16_t vendor, product, page;
    EXPECT_FALSE(PlatHidAttributes(held, &vendor, &product));
    EXPECT_FALSE(PlatHidUsagePage(held, &page));
    LbSimInfo info;
    ASSERT_EQ(LbSimGetInfo(id, &info), 1);
    EXPECT_EQ(info.plugged, 0);
    EXPECT_EQ(info.openHandles, 1);
}

TEST_F(SimEnumeration, FaultsFailTheRightStep) {
    int id = LbSimPlugBox(1);

    ASSERT_EQ(LbSimSetFaults(id, LB_SIM_FAULT_PATH_UNREADABLE), 1);
    EXPECT_EQ(Enumerate(), std::vector<std::string>{"?"});

    LbSimSetFaults(id, LB_SIM_FAULT_OPEN_WRITE);
    EXPECT_EQ(Open(id, true), nullptr);
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_ACCESS_DENIED});
    EXPECT_NE(Open(id, false), nullptr);

    LbSimSetFaults(id, LB_SIM_FAULT_OPEN_READ);
    EXPECT_EQ(Open(id, false), nullptr);
    PlatDevice device = Open(id, true);
    ASSERT_NE(device, nullptr);

    uint16_t vendor, product, page;
    LbSimSetFaults(id, LB_SIM_FAULT_ATTRIBUTES);
    EXPECT_FALSE(PlatHidAttributes(device, &vendor, &product));
    EXPECT_TRUE(PlatHidUsagePage(device, &page));
    LbSimSetFaults(id, LB_SIM_FAULT_CAPABILITIES);
    EXPECT_TRUE(PlatHidAttributes(device, &vendor, &product));
    EXPECT_FALSE(PlatHidUsagePage(device, &page));
    EXPECT_FALSE(PlatHidAttributes(device, nullptr, &product));
}

TEST_F(SimEnumeration, EnumerationToleratesOddArguments) {
    LbSimPlugBox(1);
    int count = -1;
    EXPECT_FALSE(PlatHidInterfacePaths(nullptr, &count));
    PlatHidClose(nullptr);
    PlatFreePath(nullptr);
}

TEST_F(SimEnumeration, ResetLeavesOldHandlesFailingUntilClosed) {
    int id = LbSimPlugBox(1);
    PlatDevice device = Open(id, true);
    ASSERT_NE(device, nullptr);
    LbSimReset();
    EXPECT_TRUE(Enumerate().empty());
    EXPECT_EQ(LbSimGetInfo(id, nullptr), 0);
    uint16_t vendor, product;
    EXPECT_FALSE(PlatHidAttributes(device, &vendor, &product));
    Close(device);
    // Every record is free again after the last close.
    for (int i = 0; i < LB_SIM_MAX_INTERFACES; ++i) {
        ASSERT_GT(LbSimPlugBox(1), 0);
    }
}

}  // namespace
