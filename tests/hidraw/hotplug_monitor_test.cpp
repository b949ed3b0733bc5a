// SPDX-License-Identifier: MIT
// The monitor thread end to end on this machine's kernel: uevents sent to the kernel's and
// udev's multicast groups (which needs root, in a network namespace; skipped otherwise) become
// WM_DEVICECHANGE for the hidden windows, only for hidraw nodes coming and going, and the monitor
// stops and starts again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "linebox_posix.h"
#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_internal.h"
#include "tests/hidraw/uevent_messages.h"

namespace {

int g_changes = 0;

intptr_t CountChanges(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == PLAT_WM_DEVICECHANGE) {
        ++g_changes;
        return 0;
    }
    return PlatDefWindowProc(window, message, wParam, lParam);
}

class HotplugMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // A network namespace of its own keeps this process's uevents from the monitors of
        // other test processes running at the same time, and theirs from this one.
        HidrawStopHotplugMonitor();
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace of our own (errno " << errno << ")";
        }
        sender_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(sender_, 0);
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        ASSERT_EQ(bind(sender_, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
        window_ = PlatCreateHiddenWindow("hotplugMonitorTest", CountChanges);
        ASSERT_NE(window_, nullptr);
        g_changes = 0;
        HidrawStartHotplugMonitor();
        if (!Send(1, KernelUevent({"change@/probe", "ACTION=change", "SUBSYSTEM=probe"}))) {
            GTEST_SKIP() << "sending uevents needs root (errno " << errno << ")";
        }
    }
    void TearDown() override {
        HidrawStopHotplugMonitor();
        if (window_ != nullptr) {
            PlatDestroyHiddenWindow(window_, "hotplugMonitorTest");
        }
        if (sender_ >= 0) {
            close(sender_);
        }
    }
    bool Send(unsigned group, const std::vector<unsigned char>& message) {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_groups = group;
        return sendto(sender_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to)) == static_cast<ssize_t>(message.size());
    }
    // Dispatches messages until `count` device changes have arrived; false after 3 s.
    bool PumpUntil(int count) {
        uint32_t start = PlatTickCount();
        while (g_changes < count) {
            LbMessage message;
            while (LbPeekMessage(&message) == 1) {
                LbDispatchMessage(&message);
            }
            if (PlatTickCount() - start > 3000) {
                return false;
            }
            PlatSleep(2);
        }
        return true;
    }
    void PumpFor(uint32_t ms) {
        uint32_t start = PlatTickCount();
        while (PlatTickCount() - start < ms) {
            LbMessage message;
            while (LbPeekMessage(&message) == 1) {
                LbDispatchMessage(&message);
            }
            PlatSleep(2);
        }
    }

    int sender_ = -1;
    PlatWindow window_ = nullptr;
};

TEST_F(HotplugMonitor, HidrawNodesComingAndGoingReachTheHiddenWindows) {
    ASSERT_TRUE(
        Send(1, KernelUevent({"add@/devices/virtual/misc/uhid/0003:04D9:E002.0001/hidraw/hidraw9",
                              "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw9"})));
    ASSERT_TRUE(PumpUntil(1));
    ASSERT_TRUE(Send(2, UdevUevent({"ACTION=remove", "SUBSYSTEM=hidraw", "DEVNAME=/dev/hidraw9"})));
    ASSERT_TRUE(PumpUntil(2));
}

TEST_F(HotplugMonitor, OtherDevicesAndActionsAreNotNotices) {
    ASSERT_TRUE(
        Send(1, KernelUevent({"add@/devices/x/input/input9", "ACTION=add", "SUBSYSTEM=input"})));
    ASSERT_TRUE(Send(
        1, KernelUevent({"bind@/devices/x/hidraw/hidraw9", "ACTION=bind", "SUBSYSTEM=hidraw"})));
    PumpFor(100);
    ASSERT_TRUE(Send(1, KernelUevent({"remove@/devices/x/hidraw/hidraw9", "ACTION=remove",
                                      "SUBSYSTEM=hidraw"})));
    ASSERT_TRUE(PumpUntil(1));
    PumpFor(50);
    EXPECT_EQ(g_changes, 1);
}

TEST_F(HotplugMonitor, StopsAndStartsAgain) {
    HidrawStopHotplugMonitor();
    HidrawStopHotplugMonitor();  // a second stop does nothing
    HidrawStartHotplugMonitor();
    ASSERT_TRUE(
        Send(1, KernelUevent({"add@/devices/x/hidraw/hidraw9", "ACTION=add", "SUBSYSTEM=hidraw"})));
    EXPECT_TRUE(PumpUntil(1));
}

}  // namespace
