// SPDX-License-Identifier: MIT
// A clean simulated machine per test, and the few steps every simulated-box test repeats.
#ifndef LINEBOX_TESTS_SIM_SIM_FIXTURE_H
#define LINEBOX_TESTS_SIM_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linebox_sim.h"
#include "platform/platform.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { LbSimReset(); }
    void TearDown() override {
        for (PlatTransfer* transfer : transfers_) {
            PlatDestroyTransfer(transfer);
        }
        for (PlatDevice device : devices_) {
            PlatHidClose(device);
        }
        LbSimReset();
    }

    static std::string PathOf(int id) {
        char path[LB_SIM_MAX_PATH];
        return LbSimGetPath(id, path, sizeof path) > 0 ? std::string(path) : std::string();
    }

    // Opens the interface's path; closed at the end of the test.
    PlatDevice Open(int id, bool forWriting = false) {
        PlatDevice device = PlatHidOpen(PathOf(id).c_str(), forWriting);
        if (device != nullptr) {
            devices_.push_back(device);
        }
        return device;
    }
    void Close(PlatDevice device) {
        std::erase(devices_, device);
        PlatHidClose(device);
    }

    PlatTransfer* NewTransfer() {
        PlatTransfer* transfer = PlatCreateTransfer();
        if (transfer != nullptr) {
            transfers_.push_back(transfer);
        }
        return transfer;
    }

    static bool Signalled(PlatTransfer* transfer, uint32_t timeoutMs) {
        PlatHandle event = PlatTransferEvent(transfer);
        return PlatWaitAny(&event, 1, timeoutMs) == 0;
    }

    // Every path the enumeration lists, in its order ("?" where it cannot be read).
    static std::vector<std::string> Enumerate() {
        char** list = nullptr;
        int count = -1;
        EXPECT_TRUE(PlatHidInterfacePaths(&list, &count));
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i) {
            listed.push_back(list[i] != nullptr ? std::string(list[i]) : std::string("?"));
        }
        PlatFreePathList(list, count);
        return listed;
    }

private:
    std::vector<PlatDevice> devices_;
    std::vector<PlatTransfer*> transfers_;
};

#endif  // LINEBOX_TESTS_SIM_SIM_FIXTURE_H
