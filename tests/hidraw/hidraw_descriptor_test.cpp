// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "platform/posix/hidraw/hidraw_internal.h"
#include "tests/vm/box_descriptors.h"

namespace {

HidrawDescriptor Parse(const std::vector<unsigned char>& bytes, bool* ok = nullptr) {
    HidrawDescriptor d;
    bool parsed = HidrawParseDescriptor(bytes.data(), bytes.size(), &d);
    if (ok != nullptr) {
        *ok = parsed;
    }
    return d;
}

TEST(HidrawDescriptor, EachModelGivesItsReportLengthsAndPage) {
    for (const vmbox::BoxModel& model : vmbox::kModels) {
        SCOPED_TRACE(model.name);
        HidrawDescriptor d;
        ASSERT_TRUE(HidrawParseDescriptor(model.descriptor, model.descriptorLength, &d));
        ASSERT_GE(d.collectionCount, 1);
        EXPECT_EQ(d.usesReportIds, model.reportId != 0);
        EXPECT_EQ(d.collections[0].usagePage, model.usagePage);
        EXPECT_EQ(d.collections[0].inputReportLength, model.readLength);
        EXPECT_EQ(d.collections[0].outputReportLength, model.writeLength);
        EXPECT_TRUE(HidrawCollectionHasReport(d.collections[0], model.reportId));
    }
}

TEST(HidrawDescriptor, TwoTopLevelCollectionsKeepTheirOwnPagesAndReportIds) {
    HidrawDescriptor d;
    ASSERT_TRUE(HidrawParseDescriptor(vmbox::kTwoCollections, sizeof(vmbox::kTwoCollections), &d));
    ASSERT_EQ(d.collectionCount, 2);
    EXPECT_EQ(d.collections[0].usagePage, 0xFF00);
    EXPECT_EQ(d.collections[1].usagePage, 0xFFA0);
    EXPECT_TRUE(HidrawCollectionHasReport(d.collections[0], 1));
    EXPECT_FALSE(HidrawCollectionHasReport(d.collections[0], 2));
    EXPECT_TRUE(HidrawCollectionHasReport(d.collections[1], 2));
    EXPECT_FALSE(HidrawCollectionHasReport(d.collections[1], 1));
    EXPECT_EQ(d.collections[1].inputReportLength, 9u);
}

TEST(HidrawDescriptor, UsagePageRules) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        uint16_t page;
    };
    const Case cases[] = {
        {"four-byte usage carries its page",
         {0x05, 0x01, 0x0B, 0x01, 0x00, 0x01, 0xFF, 0xA1, 0x01, 0xC0},
         0xFF01},
        {"page set after the usage still counts",
         {0x09, 0x01, 0x06, 0x0C, 0x00, 0xA1, 0x01, 0xC0},
         0x000C},
        {"pop restores the pushed page",
         {0x05, 0x0C, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0},
         0x000C},
        {"nested collections do not count",
         {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x02, 0xC0, 0xC0},
         0x000C},
        {"long item skipped",
         {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0},
         0x000C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        HidrawDescriptor d = Parse(c.bytes, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(d.collectionCount, 1);
        EXPECT_EQ(d.collections[0].usagePage, c.page);
    }
}

TEST(HidrawDescriptor, RefusesWhatHoldsNoWholeCollection) {
    const std::vector<unsigned char> cases[] = {
        {},
        {0x05, 0x0C, 0x09, 0x01},                          // no collection
        {0x06, 0x00},                                      // item cut short
        {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x26, 0xFF},  // cut short inside the collection
        {0xFE, 0x40, 0x10, 0x00},                          // long item longer than the text
    };
    for (const auto& bytes : cases) {
        bool ok = true;
        HidrawDescriptor d = Parse(bytes, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(d.collectionCount, 0);
    }
}

TEST(HidrawDescriptor, HugeReportCountsDoNotOverflowTheLength) {
    // Report Size 0xFFFFFFFF, Report Count 0xFFFFFFFF, Input, twice.
    std::vector<unsigned char> bytes = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x77,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0xC0};
    bool ok = false;
    HidrawDescriptor d = Parse(bytes, &ok);
    ASSERT_TRUE(ok);
    EXPECT_GT(d.collections[0].inputReportLength, 1000u);
    EXPECT_LT(d.collections[0].inputReportLength, 1u << 20);
}

TEST(HidrawDescriptor, EveryTruncationOfEveryModelIsSafe) {
    // Under the sanitizers this also proves that no cut reads past the end.
    for (const vmbox::BoxModel& model : vmbox::kModels) {
        for (size_t n = 0; n <= model.descriptorLength; ++n) {
            std::vector<unsigned char> cut(model.descriptor, model.descriptor + n);
            HidrawDescriptor d;
            HidrawParseDescriptor(cut.data(), cut.size(), &d);
            EXPECT_LE(d.collectionCount, kHidrawMaxCollections);
        }
    }
}

TEST(HidrawDescriptor, MoreCollectionsThanTheLimitAreCutAtTheLimit) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < kHidrawMaxCollections + 4; ++i) {
        bytes.insert(bytes.end(), {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0});
    }
    bool ok = false;
    HidrawDescriptor d = Parse(bytes, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(d.collectionCount, kHidrawMaxCollections);
}

}  // namespace

namespace {

TEST(HidrawDescriptor, RandomBytesNeverReadOutsideOrOverflow) {
    // A fixed sequence of noisy descriptors, biased to item prefixes that open and close
    // collections, push state and carry report IDs; the sanitizers watch every read.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<unsigned char>(seed >> 16);
    };
    const unsigned char common[] = {0xA1, 0xC0, 0x85, 0xA4, 0xB4, 0x81, 0x91, 0x75, 0x95, 0xFE};
    for (int round = 0; round < 20000; ++round) {
        std::vector<unsigned char> bytes(next() % 64);
        for (unsigned char& b : bytes) {
            unsigned char r = next();
            b = r < 96 ? common[r % sizeof(common)] : next();
        }
        HidrawDescriptor d;
        if (HidrawParseDescriptor(bytes.data(), bytes.size(), &d)) {
            ASSERT_GE(d.collectionCount, 1);
            ASSERT_LE(d.collectionCount, kHidrawMaxCollections);
            for (int i = 0; i < d.collectionCount; ++i) {
                ASSERT_LE(d.collections[i].inputReportLength, 1u + (1u << 17));
            }
        } else {
            ASSERT_EQ(d.collectionCount, 0);
        }
    }
}

}  // namespace
