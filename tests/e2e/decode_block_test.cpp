// SPDX-License-Identifier: MIT
// A host's pointer to a box's decode block, from GetDecodeBuff: it stays readable, with the
// box's last text, after the box goes and many others come and go, until the transport closes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/host_session.h"

namespace {

// 10 Dec 13:25, number 13800555.
const unsigned char kCallerIdFrame[] = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0A, 0x0D,
                                        0x19, 0x1E, 0x13, 0x80, 0x05, 0x55};
// More than the library ever kept before (16), well below what it keeps now.
constexpr int kLaterRemovals = 40;

std::string TextOf(const LbDecodeBuffer* block) {
    int length = block->numberLength;
    if (length < 0 || length > LB_TEXT_CAPACITY) {
        return "(length " + std::to_string(length) + ")";
    }
    return std::string(reinterpret_cast<const char*>(block->numberText),
                       static_cast<size_t>(length));
}

using DecodeBlock = HostSession;

TEST_F(DecodeBlock, KeepsTheTextOfABoxThatWentWhileOthersComeAndGo) {
    int kept = ReplugBox(1, "/sim/block/kept");
    ASSERT_NE(kept, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    int slot = static_cast<int>(Values(LB_EVT_DEVICE_INSERTED)[0]);
    ASSERT_EQ(LbSimWaitReading(kept, 2000), 1);
    ASSERT_GT(LbSimFeedBytes(kept, kCallerIdFrame, sizeof kCallerIdFrame, 0), 0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_INCOMING_CALL, 1));
    const std::string text = Events(LB_EVT_INCOMING_CALL)[0].number;
    ASSERT_FALSE(text.empty());
    const LbDecodeBuffer* block = GetDecodeBuff(slot);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(TextOf(block), text);

    ASSERT_EQ(LbSimUnplug(kept), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    for (int i = 1; i <= kLaterRemovals; ++i) {
        int other = ReplugBox(1, "/sim/block/other");
        ASSERT_NE(other, 0);
        ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, static_cast<size_t>(1 + i)));
        ASSERT_EQ(LbSimUnplug(other), 1);
        ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, static_cast<size_t>(1 + i)));
    }
    // A block given back to the heap would soon hold something else: blocks of the same size
    // allocated now would take it and overwrite it (and ASan reports the read).
    std::vector<void*> others;
    for (int i = 0; i < 64; ++i) {
        others.push_back(std::malloc(sizeof(LbDecodeBuffer)));
        std::memset(others.back(), 0x5A, sizeof(LbDecodeBuffer));
    }
    EXPECT_EQ(TextOf(block), text) << "after " << kLaterRemovals << " further removals";
    for (void* other : others) {
        std::free(other);
    }
}

}  // namespace
