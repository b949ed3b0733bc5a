#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/hidraw_internal.h"

namespace {

// Joins texts with zero bytes, as netlink messages hold them.
std::vector<unsigned char> Kernel(std::initializer_list<std::string> parts) {
    std::vector<unsigned char> bytes;
    for (const std::string& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        bytes.push_back(0);
    }
    return bytes;
}

std::vector<unsigned char> Udev(std::initializer_list<std::string> properties) {
    std::vector<unsigned char> body = Kernel(properties);
    constexpr size_t kHeader = 40;
    std::vector<unsigned char> bytes(kHeader + body.size(), 0);
    std::memcpy(bytes.data(), "libudev", 8);
    uint32_t fields[4] = {htonl(0xFEEDCAFE), kHeader, kHeader, static_cast<uint32_t>(body.size())};
    std::memcpy(bytes.data() + 8, fields, sizeof(fields));
    std::memcpy(bytes.data() + kHeader, body.data(), body.size());
    return bytes;
}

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
        {Kernel({std::string("add@") + node, "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}),
         true},
        {Kernel({std::string("remove@") + node, "ACTION=remove", "SUBSYSTEM=hidraw"}), true},
        {Kernel({"add@/devices/x/0003:04D9:E002.0001", "ACTION=add", "SUBSYSTEM=hid"}), false},
        {Kernel({"bind@/devices/x", "ACTION=bind", "SUBSYSTEM=hidraw"}), false},
        {Kernel({"change@/devices/x", "ACTION=change", "SUBSYSTEM=hidraw"}), false},
        {Kernel({"add@/x", "ACTION=add", "SUBSYSTEM=hidrawx"}), false},
        {Kernel({"no at sign", "ACTION=add", "SUBSYSTEM=hidraw"}), false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsChange(c.message), c.change);
    }
}

TEST(HotplugUevent, UdevMessages) {
    EXPECT_TRUE(IsChange(Udev({"ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=/dev/hidraw0"})));
    EXPECT_TRUE(IsChange(Udev({"ACTION=remove", "SUBSYSTEM=hidraw"})));
    EXPECT_FALSE(IsChange(Udev({"ACTION=add", "SUBSYSTEM=input"})));

    std::vector<unsigned char> bad = Udev({"ACTION=add", "SUBSYSTEM=hidraw"});
    uint32_t huge = 0x7FFFFFFF;
    std::memcpy(bad.data() + 20, &huge, 4);  // properties length beyond the message
    EXPECT_FALSE(IsChange(bad));
    std::memcpy(bad.data() + 16, &huge, 4);  // properties offset beyond the message
    EXPECT_FALSE(IsChange(bad));
}

TEST(HotplugUevent, PropertiesWithoutFinalZeroAreStillBounded) {
    std::vector<unsigned char> m = Kernel({"add@/x", "ACTION=add", "SUBSYSTEM=hidraw"});
    m.pop_back();  // last text not terminated
    EXPECT_TRUE(IsChange(m));
    for (size_t n = 0; n < m.size(); ++n) {
        HidrawUeventIsNodeChange(m.data(), n);  // every cut is safe (sanitizers watch)
    }
}

}  // namespace
