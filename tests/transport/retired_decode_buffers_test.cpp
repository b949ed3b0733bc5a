// SPDX-License-Identifier: MIT
// The decode blocks of torn-down records: kept with their text while the transport is open,
// given to new records once it has closed, and past the bound handed on instead of freed.
// One test in a program of its own, as the kept blocks belong to the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/device_records.h"

namespace {

constexpr int kKeptBound = 4096;

LbDecodeBuffer* NewBlock(int32_t size = LB_DECODE_BUFFER_SIZE) {
    int32_t taken = size;
    LbDecodeBuffer* block = TakeDecodeBuffer(&taken);
    EXPECT_NE(block, nullptr);
    EXPECT_GE(taken, size);
    return block;
}

// Everything zero but the text sequence, which keeps counting (even: no write under way), so
// that a host reading under it sees the clear as a change.
bool Cleared(const LbDecodeBuffer* block) {
    LbDecodeBuffer copy = *block;
    if ((copy.textSequence & 1u) != 0) {
        return false;
    }
    copy.textSequence = 0;
    static const LbDecodeBuffer zero = {};
    return std::memcmp(&copy, &zero, sizeof zero) == 0;
}

void Mark(LbDecodeBuffer* block, int number) {
    block->numberLength = number;
    std::memset(block->numberText, 'A' + number % 26, sizeof block->numberText);
}

TEST(RetiredDecodeBuffers, KeptWhileTheTransportIsOpenGivenOnAfterAndNeverFreed) {
    // While the transport is open a retired block keeps its text: new records get other ones.
    LbDecodeBuffer* gone = NewBlock();
    Mark(gone, 7);
    RetireDecodeBuffer(gone, LB_DECODE_BUFFER_SIZE);
    std::vector<LbDecodeBuffer*> open;
    for (int i = 0; i < 20; ++i) {
        open.push_back(NewBlock());
        EXPECT_NE(open.back(), gone);
        EXPECT_TRUE(Cleared(open.back()));
    }
    EXPECT_EQ(gone->numberLength, 7);

    // Once it has closed, the next opening may take it, cleared.
    ReleaseRetiredDecodeBuffers();
    EXPECT_EQ(NewBlock(), gone);
    EXPECT_TRUE(Cleared(gone));
    // Nothing smaller than asked is given.
    Mark(gone, 3);
    RetireDecodeBuffer(gone, LB_DECODE_BUFFER_SIZE);
    ReleaseRetiredDecodeBuffers();
    LbDecodeBuffer* larger = NewBlock(2 * LB_DECODE_BUFFER_SIZE);
    EXPECT_NE(larger, gone);
    EXPECT_EQ(gone->numberLength, 3);

    // Past the bound the oldest kept block is handed on, not freed: the kept blocks do not
    // grow, and every pointer given out stays readable. `gone` is kept already.
    std::vector<LbDecodeBuffer*> retired = {larger};
    retired.insert(retired.end(), open.begin(), open.end());
    while (static_cast<int>(retired.size()) < kKeptBound - 1) {
        retired.push_back(static_cast<LbDecodeBuffer*>(std::calloc(1, LB_DECODE_BUFFER_SIZE)));
    }
    for (size_t i = 0; i < retired.size(); ++i) {
        Mark(retired[i], static_cast<int>(i));
        RetireDecodeBuffer(
            retired[i], retired[i] == larger ? 2 * LB_DECODE_BUFFER_SIZE : LB_DECODE_BUFFER_SIZE);
    }
    // The block of the closed transport goes first, then the oldest of the open one.
    const std::vector<LbDecodeBuffer*> expected = {gone, larger, open[0], open[1]};
    for (size_t i = 0; i < expected.size(); ++i) {
        int32_t taken = LB_DECODE_BUFFER_SIZE;
        LbDecodeBuffer* block = TakeDecodeBuffer(&taken);
        EXPECT_EQ(block, expected[i]) << "opening " << i;
        EXPECT_TRUE(Cleared(block));
        RetireDecodeBuffer(block, taken);
    }
    EXPECT_EQ(open[2]->numberLength, 3);
    EXPECT_EQ(retired.back()->numberLength, kKeptBound - 2);
}

}  // namespace
