// SPDX-License-Identifier: MIT
// Plugging and unplugging tells the hidden windows, as the system tells every top-level window.
#include <vector>

#include "linebox_posix.h"
#include "tests/sim/sim_fixture.h"

namespace {

struct SeenMessage {
    PlatWindow window;
    uintptr_t wParam;
};
std::vector<SeenMessage>* g_seen = nullptr;

intptr_t Record(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == PLAT_WM_DEVICECHANGE && g_seen != nullptr) {
        g_seen->push_back({window, wParam});
    }
    return PlatDefWindowProc(window, message, wParam, lParam);
}

class SimDeviceChange : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        g_seen = &seen_;
        window_ = PlatCreateHiddenWindow("SimDeviceChangeTest", Record);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        PlatDestroyHiddenWindow(window_, "SimDeviceChangeTest");
        g_seen = nullptr;
        SimTest::TearDown();
    }
    // Dispatches whatever is queued for this thread's windows.
    void Pump() {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
    }

    PlatWindow window_ = nullptr;
    std::vector<SeenMessage> seen_;
};

TEST_F(SimDeviceChange, PlugAndUnplugEachPostDevNodesChanged) {
    int id = LbSimPlugBox(1);
    Pump();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].window, window_);
    EXPECT_EQ(seen_[0].wParam, 7u);  // DBT_DEVNODES_CHANGED
    LbSimUnplug(id);
    Pump();
    EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(SimDeviceChange, NothingIsPostedWhenNothingChanges) {
    int id = LbSimPlugBox(1);
    LbSimUnplug(id);
    Pump();
    seen_.clear();
    EXPECT_EQ(LbSimUnplug(id), 0);
    EXPECT_EQ(LbSimPlug(1, 1, 1, "", 1, 0, 0), 0);
    LbSimReset();  // nothing plugged
    Pump();
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
