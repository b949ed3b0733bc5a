// SPDX-License-Identifier: MIT
// Discovery over simulated interfaces: which vendor, product and usage page open as which
// model, enumeration order, already open devices, and interfaces that fail on the way in.
#include "transport/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/transport/pumped_transport.h"
#include "transport/device_records.h"
#include "transport/transport_state.h"

namespace {

// Discovery runs on the watch window's thread: here the test thread, which opened the
// transport and simply does not pump, so no detection of the window's own gets in between.
class Discovery : public PumpedTransport {
protected:
    void SetUp() override {
        PumpedTransport::SetUp();
        ASSERT_NE(Open(), nullptr);
    }

    static int Plug(uint16_t vendorId, uint16_t productId, uint16_t usagePage,
                    const char* path = nullptr) {
        return LbSimPlug(vendorId, productId, usagePage, path, 0, 9, 9);
    }

    static std::string FirstPath() {
        DeviceRecord* first = g_transport.listHead.load();
        return first != nullptr ? first->devicePath : "";
    }

    static int OpenCount() { return GetDeviceStatus() + (FindUsbDvice(0) != 0 ? 1 : 0); }
};

struct MatchCase {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;
    int model;  // 0: no model matches
};

class DiscoveryMatching : public Discovery, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(DiscoveryMatching, OpensTheFirstMatchingModel) {
    const MatchCase& c = GetParam();
    ASSERT_NE(Plug(c.vendorId, c.productId, c.usagePage), 0);
    int result = DiscoverNextDevice();
    DeviceRecord* first = g_transport.listHead.load();
    if (c.model == 0) {
        EXPECT_EQ(result, kNoDeviceOpened);
        EXPECT_EQ(first, nullptr);
    } else {
        EXPECT_EQ(result, 1);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->profile.model, c.model);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryMatching,
    ::testing::Values(MatchCase{0x2488, 0x8001, 0xFF01, 4}, MatchCase{0x2488, 0x8004, 0xFF01, 4},
                      MatchCase{0x2488, 0x8007, 0xFF01, 4}, MatchCase{0x2488, 0x8001, 0xFF00, 0},
                      MatchCase{0x2488, 0x8000, 0xFF01, 0}, MatchCase{0x2488, 0x8008, 0xFF01, 0},
                      MatchCase{0x0C76, 0x1685, 0x000C, 3}, MatchCase{0x0C76, 0x1685, 0xFF00, 0},
                      MatchCase{0x04D9, 0x2832, 0xFF00, 2}, MatchCase{0x04D9, 0x2832, 0x000C, 0},
                      MatchCase{0x04D9, 0xE002, 0xFF00, 1}, MatchCase{0x04D9, 0xE002, 0x0001, 1},
                      MatchCase{0x04D9, 0xE003, 0xFF00, 0}, MatchCase{0x04D8, 0xE002, 0xFF00, 0},
                      MatchCase{0x845E, 0x0001, 0x0001, 0}));

TEST_F(Discovery, OneDevicePerCallInEnumerationOrder) {
    ASSERT_NE(Plug(0x845E, 0x0001, 0x0001), 0);  // matches nothing
    ASSERT_NE(Plug(0x04D9, 0xE002, 0xFF00, "/sim/first"), 0);
    ASSERT_NE(Plug(0x2488, 0x8001, 0xFF01, "/sim/second"), 0);

    EXPECT_EQ(DiscoverNextDevice(), 1);
    EXPECT_EQ(FirstPath(), "/sim/first");
    EXPECT_EQ(DiscoverNextDevice(), 2);
    EXPECT_EQ(FindNextUsbDvice(0), 1);
    EXPECT_EQ(FindNextUsbDvice(1), 2);
    EXPECT_EQ(DiscoverNextDevice(), kNoDeviceOpened);
    EXPECT_EQ(OpenCount(), 2);
}

TEST_F(Discovery, EveryCollectionOfABoxIsADeviceOfItsOwn) {
    ASSERT_NE(Plug(0x04D9, 0xE002, 0xFF00, "/sim/box/col0"), 0);
    ASSERT_NE(Plug(0x04D9, 0xE002, 0x000C, "/sim/box/col1"), 0);
    EXPECT_EQ(DiscoverNextDevice(), 1);
    EXPECT_EQ(DiscoverNextDevice(), 2);
    DeviceRecord* first = g_transport.listHead.load();
    ASSERT_NE(first, nullptr);
    DeviceRecord* second = first->next.load();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->devicePath, "/sim/box/col1");
    EXPECT_NE(first->readerThread, second->readerThread);
    EXPECT_NE(first->receiveQueue, second->receiveQueue);
}

TEST_F(Discovery, OpenDevicesAreMarkedPresentAndNotOpenedTwice) {
    ASSERT_NE(Plug(0x04D9, 0xE002, 0xFF00), 0);
    ASSERT_NE(Plug(0x0C76, 0x1685, 0x000C), 0);
    ASSERT_EQ(DiscoverNextDevice(), 1);
    ASSERT_EQ(DiscoverNextDevice(), 2);
    ClearPresentMarks();
    EXPECT_EQ(DiscoverNextDevice(), kNoDeviceOpened);
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        EXPECT_EQ(walk->present.load(), 1) << walk->devicePath;
    }
    EXPECT_EQ(OpenCount(), 2);
}

// With every slot number taken in the store the box still opens, without a slot: it is the
// first device for index -3 and is announced with value 0.
TEST_F(Discovery, ABoxWithoutASlotNumberStillOpens) {
    PlatSlotStore store = PlatOpenSlotStore();
    ASSERT_NE(store, nullptr);
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        std::string name = "/sim/old-" + std::to_string(slot);
        ASSERT_TRUE(PlatSlotStoreSetDword(store, name.c_str(), static_cast<uint32_t>(slot)));
    }
    PlatCloseSlotStore(store);
    int box = LbSimPlugBox(1);
    ASSERT_NE(box, 0);

    EXPECT_EQ(DiscoverNextDevice(), kOpenedWithoutSlot);
    EXPECT_EQ(DiscoverNextDevice(), kNoDeviceOpened);
    EXPECT_EQ(FindUsbDvice(0), 0);
    EXPECT_NE(GetDecodeBuff(-3), nullptr);
    const unsigned char command[] = {0xFF, 0x01, 0x10};
    EXPECT_EQ(WriteUSBDev(-3, command, sizeof command, 0), 3);
    EXPECT_EQ(LbSimWaitOutput(box, 1, 2000), 1);
}

TEST_F(Discovery, NothingPresentFindsNothing) {
    EXPECT_EQ(DiscoverNextDevice(), kNoDeviceOpened);
}

// An interface that fails on the way in is skipped without keeping a handle, and the pass
// goes on to the next one.
TEST_F(Discovery, FailingInterfacesAreSkippedCleanly) {
    const uint32_t faults[] = {LB_SIM_FAULT_PATH_UNREADABLE, LB_SIM_FAULT_OPEN_WRITE,
                               LB_SIM_FAULT_OPEN_READ, LB_SIM_FAULT_ATTRIBUTES,
                               LB_SIM_FAULT_CAPABILITIES};
    for (uint32_t fault : faults) {
        SCOPED_TRACE(fault);
        LbSimReset();
        int faulty = Plug(0x04D9, 0xE002, 0xFF00, "/sim/faulty");
        ASSERT_NE(faulty, 0);
        ASSERT_EQ(LbSimSetFaults(faulty, fault), 1);
        ASSERT_NE(Plug(0x04D9, 0xE002, 0xFF00, "/sim/good"), 0);

        EXPECT_GT(DiscoverNextDevice(), 0);
        EXPECT_EQ(FirstPath(), "/sim/good");
        LbSimInfo info{};
        ASSERT_EQ(LbSimGetInfo(faulty, &info), 1);
        EXPECT_EQ(info.openHandles, 0);
        EXPECT_EQ(DiscoverNextDevice(), kNoDeviceOpened);

        // Mended, it opens at the next pass.
        ASSERT_EQ(LbSimSetFaults(faulty, 0), 1);
        EXPECT_GT(DiscoverNextDevice(), 0);
        EXPECT_EQ(OpenCount(), 2);
        UnInitUsbDev(nullptr);
        ASSERT_NE(Open(), nullptr);
    }
}

}  // namespace
