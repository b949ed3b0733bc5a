// SPDX-License-Identifier: MIT
// The udev rule and the monitor's ID table cover exactly the models of the profile table: every
// rule line names a vendor and a product (never a vendor alone, which would open every HID
// device of the vendor, keyboards among them), and every supported product has its line.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "tools/monitor/box_access.h"
#include "transport/device_profiles.h"

namespace {

using IdPair = std::pair<unsigned, unsigned>;

std::set<IdPair> ProfileIds() {
    std::set<IdPair> ids;
    for (const DeviceProfile& row : kDeviceProfiles) {
        unsigned last = row.lastProductId != 0 ? row.lastProductId : row.firstProductId;
        for (unsigned product = row.firstProductId; product <= last; ++product) {
            ids.insert({row.vendorId, product});
        }
    }
    return ids;
}

// The products a udev glob of hex digits matches (plain digits and [a-b] classes), from the
// four-digit IDs.
std::set<unsigned> GlobProducts(const std::string& glob) {
    std::set<unsigned> products;
    for (unsigned product = 0; product <= 0xFFFF; ++product) {
        char text[5];
        std::snprintf(text, sizeof text, "%04x", product);
        size_t g = 0;
        bool match = true;
        for (int i = 0; i < 4 && match; ++i) {
            if (g < glob.size() && glob[g] == '[') {
                size_t end = glob.find(']', g);
                match = end != std::string::npos && end == g + 4 && glob[g + 2] == '-' &&
                        text[i] >= glob[g + 1] && text[i] <= glob[g + 3];
                g = end + 1;
            } else {
                match = g < glob.size() && glob[g] == text[i];
                ++g;
            }
        }
        if (match && g == glob.size()) {
            products.insert(product);
        }
    }
    return products;
}

TEST(SupportedIds, UdevRuleGrantsExactlyTheSupportedBoxes) {
    std::ifstream rules(LINEBOX_UDEV_RULE);
    ASSERT_TRUE(rules.good()) << LINEBOX_UDEV_RULE;
    const std::regex vendor(R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})")re");
    const std::regex product(R"re(ATTRS\{idProduct\}=="([^"]+)")re");
    std::set<IdPair> granted;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        SCOPED_TRACE(line);
        std::smatch v;
        std::smatch p;
        ASSERT_TRUE(std::regex_search(line, v, vendor)) << "a line without a vendor";
        ASSERT_TRUE(std::regex_search(line, p, product)) << "a vendor without a product";
        EXPECT_NE(line.find("SUBSYSTEM==\"hidraw\""), std::string::npos);
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos);
        EXPECT_EQ(line.find("MODE="), std::string::npos) << "access for the seat's user only";
        std::set<unsigned> products = GlobProducts(p[1].str());
        ASSERT_FALSE(products.empty()) << "a product pattern that matches nothing";
        for (unsigned id : products) {
            granted.insert({std::stoul(v[1].str(), nullptr, 16), id});
        }
    }
    EXPECT_EQ(granted, ProfileIds());
}

TEST(SupportedIds, MonitorKnowsTheSupportedBoxes) {
    std::set<IdPair> known;
    for (const BoxId& id : kBoxIds) {
        for (unsigned product = id.firstProductId; product <= id.lastProductId; ++product) {
            known.insert({id.vendorId, product});
        }
    }
    EXPECT_EQ(known, ProfileIds());
}

}  // namespace
