// SPDX-License-Identifier: MIT
// The byte queue: capacity rounding, the one-byte-short full state, wrap-around, the null and
// count edge cases, and the ordering guarantees between its producer and its consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "linebox.h"

namespace {

class QueueHolder {
public:
    explicit QueueHolder(int size) : queue_(CreateQunue(size)) {}
    ~QueueHolder() { ReleaseQunue(&queue_); }
    QueueHolder(const QueueHolder&) = delete;
    QueueHolder& operator=(const QueueHolder&) = delete;
    ByteQueue* get() const { return queue_; }

private:
    ByteQueue* queue_;
};

std::vector<unsigned char> Sequence(int count, int start = 0) {
    std::vector<unsigned char> bytes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(start + i);
    }
    return bytes;
}

struct CapacityCase {
    int size;
    int mostHeld;  // capacity rounded up to a multiple of 4, less one
};

class ByteQueueCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ByteQueueCapacity, HoldsOneByteLessThanTheRoundedCapacity) {
    QueueHolder queue(GetParam().size);
    ASSERT_NE(queue.get(), nullptr);
    EXPECT_EQ(GetQunueUsed(queue.get()), 0);
    std::vector<unsigned char> bytes = Sequence(GetParam().mostHeld + 10);
    EXPECT_EQ(PostToQunue(queue.get(), bytes.data(), static_cast<int>(bytes.size())),
              GetParam().mostHeld);
    EXPECT_EQ(GetQunueUsed(queue.get()), GetParam().mostHeld);
    EXPECT_EQ(PostToQunue(queue.get(), bytes.data(), 1), 0);

    std::vector<unsigned char> out(bytes.size());
    EXPECT_EQ(PeekFromQunue(queue.get(), out.data(), static_cast<int>(out.size())),
              GetParam().mostHeld);
    out.resize(static_cast<size_t>(GetParam().mostHeld));
    bytes.resize(out.size());
    EXPECT_EQ(out, bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ByteQueueCapacity,
                         ::testing::Values(CapacityCase{1, 3}, CapacityCase{4, 3},
                                           CapacityCase{5, 7}, CapacityCase{8, 7},
                                           CapacityCase{2047, 2047}, CapacityCase{2048, 2047}));

TEST(ByteQueue, SizesOfZeroOrLessMakeNoQueue) {
    EXPECT_EQ(CreateQunue(0), nullptr);
    EXPECT_EQ(CreateQunue(-1), nullptr);
    EXPECT_EQ(CreateQunue(INT32_MIN), nullptr);
}

TEST(ByteQueue, TakingOutRemovesTheBytesAndStopsWhenEmpty) {
    QueueHolder queue(2048);
    std::vector<unsigned char> bytes = Sequence(5, 0x41);
    ASSERT_EQ(PostToQunue(queue.get(), bytes.data(), 5), 5);
    unsigned char out[10] = {};
    EXPECT_EQ(PeekFromQunue(queue.get(), out, 10), 5);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 5), bytes);
    EXPECT_EQ(GetQunueUsed(queue.get()), 0);
    EXPECT_EQ(PeekFromQunue(queue.get(), out, 10), 0);
}

TEST(ByteQueue, BytesWrappingPastTheEndComeOutInOrder) {
    QueueHolder queue(2048);
    std::vector<unsigned char> first = Sequence(2000);
    std::vector<unsigned char> out(2000);
    ASSERT_EQ(PostToQunue(queue.get(), first.data(), 2000), 2000);
    ASSERT_EQ(PeekFromQunue(queue.get(), out.data(), 2000), 2000);

    std::vector<unsigned char> second = Sequence(100, 7);
    ASSERT_EQ(PostToQunue(queue.get(), second.data(), 100), 100);
    EXPECT_EQ(GetQunueUsed(queue.get()), 100);
    out.assign(100, 0);
    ASSERT_EQ(PeekFromQunue(queue.get(), out.data(), 100), 100);
    EXPECT_EQ(out, second);
}

TEST(ByteQueue, UsedCountIsRightOnBothSidesOfTheWrap) {
    QueueHolder queue(8);
    unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    unsigned char out[7];
    for (int round = 0; round < 20; ++round) {
        int put = round % 7 + 1;
        ASSERT_EQ(PostToQunue(queue.get(), bytes, put), put);
        EXPECT_EQ(GetQunueUsed(queue.get()), put) << "round " << round;
        ASSERT_EQ(PeekFromQunue(queue.get(), out, 7), put);
        EXPECT_EQ(GetQunueUsed(queue.get()), 0);
    }
}

TEST(ByteQueue, PurgeEmptiesAndTheQueueWorksAsNew) {
    QueueHolder queue(16);
    std::vector<unsigned char> bytes = Sequence(10);
    PostToQunue(queue.get(), bytes.data(), 10);
    EXPECT_EQ(PurgeQunue(queue.get()), 1);
    EXPECT_EQ(GetQunueUsed(queue.get()), 0);
    unsigned char out[16];
    EXPECT_EQ(PeekFromQunue(queue.get(), out, 16), 0);
    std::vector<unsigned char> full = Sequence(20, 100);
    EXPECT_EQ(PostToQunue(queue.get(), full.data(), 20), 15);
    EXPECT_EQ(PeekFromQunue(queue.get(), out, 16), 15);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[14], 114);
}

// The write position is the producer's, stored without the consumer lock. An append under way
// while a status read purges has stored its byte and is about to publish its old position plus
// one: a purge that had set the position back would let that store expose stale bytes again.
TEST(ByteQueue, PurgeDuringAnAppendLeavesOnlyTheAppendedByte) {
    QueueHolder queue(16);
    std::vector<unsigned char> stale = Sequence(10);
    ASSERT_EQ(PostToQunue(queue.get(), stale.data(), 10), 10);
    // The queue's block: read position, write position, capacity, then the ring.
    auto* block = reinterpret_cast<unsigned char*>(queue.get());
    uint32_t header[3];
    std::memcpy(header, block, sizeof header);
    const uint32_t write = header[1];
    block[sizeof header + write] = 0xAB;  // the producer's byte, not yet published

    EXPECT_EQ(PurgeQunue(queue.get()), 1);
    EXPECT_EQ(GetQunueUsed(queue.get()), 0);
    std::memcpy(header, block, sizeof header);
    EXPECT_EQ(header[1], write) << "the purge moved the producer's position";
    header[1] = write + 1;  // the producer publishes its byte
    std::memcpy(block + sizeof(uint32_t), &header[1], sizeof(uint32_t));

    EXPECT_EQ(GetQunueUsed(queue.get()), 1);
    unsigned char out[16] = {};
    ASSERT_EQ(PeekFromQunue(queue.get(), out, 16), 1);
    EXPECT_EQ(out[0], 0xAB);
}

TEST(ByteQueue, NullQueuesNullBuffersAndCountsOfZeroOrLessDoNothing) {
    unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(GetQunueUsed(nullptr), 0);
    EXPECT_EQ(PeekFromQunue(nullptr, bytes, 4), 0);
    EXPECT_EQ(PostToQunue(nullptr, bytes, 4), 0);
    EXPECT_EQ(PurgeQunue(nullptr), 0);

    QueueHolder queue(16);
    EXPECT_EQ(PostToQunue(queue.get(), bytes, 0), 0);
    EXPECT_EQ(PostToQunue(queue.get(), bytes, -5), 0);
    EXPECT_EQ(PostToQunue(queue.get(), nullptr, 4), 0);
    ASSERT_EQ(PostToQunue(queue.get(), bytes, 4), 4);
    EXPECT_EQ(PeekFromQunue(queue.get(), bytes, 0), 0);
    EXPECT_EQ(PeekFromQunue(queue.get(), bytes, -1), 0);
    EXPECT_EQ(PeekFromQunue(queue.get(), nullptr, 4), 0);
    EXPECT_EQ(GetQunueUsed(queue.get()), 4);
}

TEST(ByteQueue, ReleaseClearsTheHolderAndIgnoresNull) {
    ByteQueue* queue = CreateQunue(32);
    ASSERT_NE(queue, nullptr);
    ReleaseQunue(&queue);
    EXPECT_EQ(queue, nullptr);
    ReleaseQunue(&queue);
    ReleaseQunue(nullptr);
}

// One producer and one consumer on their own threads: every byte arrives once, in order,
// although the queue is much smaller than the stream.
TEST(ByteQueueThreads, ProducerAndConsumerKeepTheStreamInOrder) {
    constexpr int kTotal = 200000;
    QueueHolder queue(64);
    std::thread producer([&] {
        int sent = 0;
        unsigned char chunk[37];
        while (sent < kTotal) {
            int n = std::min<int>(static_cast<int>(sizeof chunk), kTotal - sent);
            for (int i = 0; i < n; ++i) {
                chunk[i] = static_cast<unsigned char>((sent + i) * 7);
            }
            int stored = PostToQunue(queue.get(), chunk, n);
            sent += stored;
            if (stored == 0) {
                std::this_thread::yield();
            }
        }
    });
    int received = 0;
    bool inOrder = true;
    unsigned char out[23];
    while (received < kTotal) {
        int n = PeekFromQunue(queue.get(), out, static_cast<int>(sizeof out));
        for (int i = 0; i < n; ++i) {
            inOrder = inOrder && out[i] == static_cast<unsigned char>((received + i) * 7);
        }
        received += n;
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(GetQunueUsed(queue.get()), 0);
}

// Two consumers at once (decoder and a host's status read): each byte goes to exactly one of
// them, and none is invented.
TEST(ByteQueueThreads, TwoConsumersShareTheBytesWithoutDuplicates) {
    constexpr int kTotal = 60000;
    QueueHolder queue(128);
    std::atomic<int> taken{0};
    auto consume = [&](std::vector<int>* counts) {
        unsigned char out[5];
        while (taken.load() < kTotal) {
            int n = PeekFromQunue(queue.get(), out, 5);
            for (int i = 0; i < n; ++i) {
                ++(*counts)[out[i]];
            }
            taken += n;
            if (n == 0) {
                std::this_thread::yield();
            }
        }
    };
    std::vector<int> countsA(256, 0);
    std::vector<int> countsB(256, 0);
    std::thread consumerA(consume, &countsA);
    std::thread consumerB(consume, &countsB);
    int sent = 0;
    while (sent < kTotal) {
        unsigned char byte = static_cast<unsigned char>(sent % 256);
        if (PostToQunue(queue.get(), &byte, 1) == 1) {
            ++sent;
        } else {
            std::this_thread::yield();
        }
    }
    consumerA.join();
    consumerB.join();
    EXPECT_EQ(taken.load(), kTotal);
    for (int value = 0; value < 256; ++value) {
        int expected = kTotal / 256 + (value < kTotal % 256 ? 1 : 0);
        EXPECT_EQ(countsA[value] + countsB[value], expected) << "byte " << value;
    }
}

}  // namespace
