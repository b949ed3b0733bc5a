// SPDX-License-Identifier: MIT
// Packing byte streams into the input report layouts of the four models.
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct PackCase {
    const char* name;
    int model;
    Bytes stream;
    int flags;
    Bytes reports;  // all reports, one after another
};

Bytes Pack(int model, const Bytes& stream, int flags) {
    Bytes out(LB_SIM_MAX_REPORT * 8);
    int count = LbSimPackInput(model, stream.data(), static_cast<int>(stream.size()), flags,
                               out.data(), static_cast<int>(out.size()));
    if (count < 0) {
        return {};
    }
    LbSimInfo info;
    int id = LbSimPlugBox(model);
    LbSimGetInfo(id, &info);
    LbSimUnplug(id);
    out.resize(static_cast<size_t>(count * info.inputReportLength));
    return out;
}

TEST(SimPack, LayoutsOfTheFourModels) {
    const PackCase cases[] = {
        {"model 1, three bytes",
         1,
         {0x41, 0x42, 0x43},
         0,
         {0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00}},
        {"model 1, eight bytes make two reports",
         1,
         {1, 2, 3, 4, 5, 6, 7, 8},
         0,
         {0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x01, 8, 0, 0, 0, 0, 0, 0}},
        {"model 2, data",
         2,
         {0x41, 0x0A, 0x05},
         0,
         {0x00, 0x03, 0x41, 0x0A, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {"model 2, with the acknowledge bit",
         2,
         {0x41, 0x0A, 0x05},
         LB_SIM_PACK_ACK,
         {0x00, 0x83, 0x41, 0x0A, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {"model 3, bit 0 of the third byte rides in bit 7",
         3,
         {0x41, 0x42, 0x45},
         0,
         {0x00, 0x80, 0x41, 0x42, 0x44}},
        {"model 3, index bit one",
         3,
         {0x41, 0x42, 0x44},
         LB_SIM_PACK_INDEX_ONE,
         {0x00, 0x00, 0x41, 0x42, 0x45}},
        {"model 3, index alternates, short tail filled with FF",
         3,
         {1, 2, 3, 4},
         0,
         {0x00, 0x80, 1, 2, 2, 0x00, 0x80, 4, 0xFF, 0xFF}},
        {"model 4, padded with FF",
         4,
         {0xFF, 0x02, 0x05},
         0,
         {0x00, 0xFF, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"model 4, eight bytes fill one report",
         4,
         {1, 2, 3, 4, 5, 6, 7, 8},
         0,
         {0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"empty stream", 1, {}, 0, {}},
    };
    for (const PackCase& c : cases) {
        EXPECT_EQ(Pack(c.model, c.stream, c.flags), c.reports) << c.name;
    }
}

TEST(SimPack, RefusesBadArguments) {
    unsigned char out[64];
    const unsigned char bytes[8] = {};
    EXPECT_EQ(LbSimPackInput(0, bytes, 3, 0, out, sizeof out), -1);
    EXPECT_EQ(LbSimPackInput(5, bytes, 3, 0, out, sizeof out), -1);
    EXPECT_EQ(LbSimPackInput(1, nullptr, 3, 0, out, sizeof out), -1);
    EXPECT_EQ(LbSimPackInput(1, bytes, -1, 0, out, sizeof out), -1);
    EXPECT_EQ(LbSimPackInput(1, bytes, 8, 0, out, 17), -1);  // two reports need 18 bytes
    EXPECT_EQ(LbSimPackInput(1, bytes, 8, 0, out, 18), 2);
    EXPECT_EQ(LbSimPackInput(1, bytes, 3, 0, nullptr, 0), -1);
}

class SimFeedBytes : public SimTest {};

TEST_F(SimFeedBytes, QueuesThePackedReportsAndKeepsTheIndexAlternating) {
    int id = LbSimPlugBox(3);
    PlatDevice device = Open(id);
    PlatTransfer* transfer = NewTransfer();
    const unsigned char first[3] = {0x41, 0x42, 0x43};
    const unsigned char second[3] = {0x44, 0x45, 0x46};
    ASSERT_EQ(LbSimFeedBytes(id, first, 3, 0), 1);
    ASSERT_EQ(LbSimFeedBytes(id, second, 3, 0), 1);
    unsigned char report[5];
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device, transfer, report, 5, &count), PLAT_IO_DONE);
    EXPECT_EQ(report[4] & 1, 0);
    ASSERT_EQ(PlatStartRead(device, transfer, report, 5, &count), PLAT_IO_DONE);
    EXPECT_EQ(report[4] & 1, 1);
    EXPECT_EQ(report[2], 0x44);
}

TEST_F(SimFeedBytes, AllOrNothingWhenTheQueueIsShort) {
    int id = LbSimPlugBox(1);
    Bytes big(7 * (LB_SIM_INPUT_QUEUE + 1), 0x11);
    EXPECT_EQ(LbSimFeedBytes(id, big.data(), static_cast<int>(big.size()), 0), -1);
    LbSimInfo info;
    LbSimGetInfo(id, &info);
    EXPECT_EQ(info.queuedInputReports, 0);
    big.resize(7 * LB_SIM_INPUT_QUEUE);
    EXPECT_EQ(LbSimFeedBytes(id, big.data(), static_cast<int>(big.size()), 0), LB_SIM_INPUT_QUEUE);

    int explicitSizes = LbSimPlug(1, 2, 3, nullptr, 0, 9, 9);
    EXPECT_EQ(LbSimFeedBytes(explicitSizes, big.data(), 3, 0), -1);
    LbSimUnplug(id);
    EXPECT_EQ(LbSimFeedBytes(id, big.data(), 3, 0), -1);
}

}  // namespace
