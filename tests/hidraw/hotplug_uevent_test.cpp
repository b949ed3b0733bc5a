// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/hidraw/hidraw_internal.h"
#include "tests/hidraw/uevent_messages.h"

namespace {

bool IsChange(const std::vector<unsigned char>& m) {
    return HidrawUeventIsNodeChange(m.data(), m.size());
}

TEST(HotplugUevent, KernelMessages) {
    const char* node = "/devices/virtual/misc/uhid/0003:04D9:E002.0001/hidraw/hidraw0";
    struct Case {
        std::vector<unsigned char> message;
        bool change;
    };
    const Case cases[] = {
        {KernelUevent(
             {std::string("add@") + node, "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}),
         true},
        {KernelUevent({std::string("remove@") + node, "ACTION=remove", "SUBSYSTEM=hidraw"}), true},
        {KernelUevent({"add@/devices/x/0003:04D9:E002.0001", "ACTION=add", "SUBSYSTEM=hid"}),
         false},
        {KernelUevent({"bind@/devices/x", "ACTION=bind", "SUBSYSTEM=hidraw"}), false},
        {KernelUevent({"change@/devices/x", "ACTION=change", "SUBSYSTEM=hidraw"}), false},
        {KernelUevent({"add@/x", "ACTION=add", "SUBSYSTEM=hidrawx"}), false},
        {KernelUevent({"no at sign", "ACTION=add", "SUBSYSTEM=hidraw"}), false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsChange(c.message), c.change);
    }
}

TEST(HotplugUevent, UdevMessages) {
    EXPECT_TRUE(IsChange(UdevUevent({"ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=/dev/hidraw0"})));
    EXPECT_TRUE(IsChange(UdevUevent({"ACTION=remove", "SUBSYSTEM=hidraw"})));
    EXPECT_FALSE(IsChange(UdevUevent({"ACTION=add", "SUBSYSTEM=input"})));

    std::vector<unsigned char> bad = UdevUevent({"ACTION=add", "SUBSYSTEM=hidraw"});
    uint32_t huge = 0x7FFFFFFF;
    std::memcpy(bad.data() + 20, &huge, 4);  // properties length beyond the message
    EXPECT_FALSE(IsChange(bad));
    std::memcpy(bad.data() + 16, &huge, 4);  // properties offset beyond the message
    EXPECT_FALSE(IsChange(bad));
}

TEST(HotplugUevent, PropertiesWithoutFinalZeroAreStillBounded) {
    std::vector<unsigned char> m = KernelUevent({"add@/x", "ACTION=add", "SUBSYSTEM=hidraw"});
    m.pop_back();  // last text not terminated
    EXPECT_TRUE(IsChange(m));
    for (size_t n = 0; n < m.size(); ++n) {
        HidrawUeventIsNodeChange(m.data(), n);  // every cut is safe (sanitizers watch)
    }
}

}  // namespace
