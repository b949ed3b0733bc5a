// SPDX-License-Identifier: MIT
// The byte queue: a bounded ring of bytes for one producer (a device's reader thread) and its
// consumers (the read routine on whichever thread decodes). No operation blocks on the producer
// side or allocates after creation.
//
// Publication: the producer stores a byte before it releases the write position that exposes
// it; a consumer acquires the write position before it reads the bytes behind it, and
// releases the read position only after it has read the byte, so the producer never
// overwrites a byte that is still being taken out.
//
// Two consumers at once (the decoder and a host thread's status read on the same device) take
// turns: taking out and purging hold a small consumer lock, chosen by the queue's address from
// a fixed set, so every byte goes to exactly one of them and both positions always stay inside
// the ring. The producer never takes it. (A lock-free claim by compare-and-swap on the 32-bit
// read position is not enough: after a full turn of the ring the position repeats, and a
// consumer that was held up would take a byte that has since been replaced.)
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/mutex.h"
#include "linebox.h"

struct ByteQueue {
    std::atomic<uint32_t> readPosition;   // the position taken out last
    std::atomic<uint32_t> writePosition;  // where the next byte goes
    uint32_t capacity;                    // ring positions; a multiple of 4, at least 4
};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == 4, "the queue header is three 32-bit words");
static_assert(sizeof(ByteQueue) == 12, "the queue header is three 32-bit words");

// The consumer locks, shared by queues whose addresses fall on the same entry.
constexpr size_t kConsumerLockCount = 16;
Mutex g_consumerLocks[kConsumerLockCount];

Mutex& ConsumerLockOf(const ByteQueue* queue) {
    auto address = reinterpret_cast<uintptr_t>(queue);
    return g_consumerLocks[(address >> 4) % kConsumerLockCount];
}

unsigned char* RingOf(ByteQueue* queue) {
    return reinterpret_cast<unsigned char*>(queue + 1);
}

uint32_t Following(const ByteQueue* queue, uint32_t position) {
    uint32_t next = position + 1;
    return next < queue->capacity ? next : 0;
}

// The state CreateQunue leaves: nothing taken, nothing stored.
void SetEmpty(ByteQueue* queue) {
    queue->readPosition.store(queue->capacity - 1, std::memory_order_release);
    queue->writePosition.store(0, std::memory_order_release);
}

// The position before this one, around the ring.
uint32_t Preceding(const ByteQueue* queue, uint32_t position) {
    return position > 0 ? position - 1 : queue->capacity - 1;
}

}  // namespace

ByteQueue* LINEBOX_CALL CreateQunue(int size) {
    // A ring needs at least one position; sizes of 0 or less make no queue.
    if (size <= 0) {
        return nullptr;
    }
    uint32_t capacity = (static_cast<uint32_t>(size) + 3u) & ~3u;
    size_t blockSize = sizeof(ByteQueue) + static_cast<size_t>(capacity);
    if (blockSize < capacity) {
        return nullptr;
    }
    void* block = std::malloc(blockSize);
    if (block == nullptr) {
        return nullptr;
    }
    auto* queue = new (block) ByteQueue;
    queue->capacity = capacity;
    SetEmpty(queue);
    return queue;
}

int LINEBOX_CALL GetQunueUsed(ByteQueue* queue) {
    if (queue == nullptr) {
        return 0;
    }
    uint32_t read = queue->readPosition.load(std::memory_order_acquire);
    uint32_t write = queue->writePosition.load(std::memory_order_acquire);
    uint32_t used = read < write ? write - read - 1 : queue->capacity - read - 1 + write;
    return static_cast<int>(used);
}

int LINEBOX_CALL PeekFromQunue(ByteQueue* queue, unsigned char* destination, int count) {
    if (queue == nullptr || destination == nullptr || count <= 0) {
        return 0;
    }
    MutexHold turn(ConsumerLockOf(queue));
    const unsigned char* ring = RingOf(queue);
    uint32_t read = queue->readPosition.load(std::memory_order_relaxed);
    int taken = 0;
    while (taken < count) {
        uint32_t next = Following(queue, read);
        if (next == queue->writePosition.load(std::memory_order_acquire)) {
            break;
        }
        destination[taken++] = ring[next];
        read = next;
        // Published byte by byte, so the producer sees room as soon as it is made.
        queue->readPosition.store(read, std::memory_order_release);
    }
    return taken;
}

int LINEBOX_CALL PostToQunue(ByteQueue* queue, const unsigned char* source, int count) {
    if (queue == nullptr || source == nullptr || count <= 0) {
        return 0;
    }
    unsigned char* ring = RingOf(queue);
    uint32_t write = queue->writePosition.load(std::memory_order_acquire);
    int stored = 0;
    while (stored < count) {
        if (write == queue->readPosition.load(std::memory_order_acquire)) {
            break;
        }
        ring[write] = source[stored];
        ++stored;
        write = Following(queue, write);
        queue->writePosition.store(write, std::memory_order_release);
    }
    return stored;
}

unsigned char LINEBOX_CALL PurgeQunue(ByteQueue* queue) {
    if (queue == nullptr) {
        return 0;
    }
    // The write position is the producer's alone: it stores it without the consumer lock, so
    // a purge that set it back would be undone by an append under way, whose next store would
    // expose stale bytes again. Taking out everything up to the write position empties the
    // queue all the same; bytes appended meanwhile stay, in order.
    MutexHold turn(ConsumerLockOf(queue));
    uint32_t write = queue->writePosition.load(std::memory_order_acquire);
    queue->readPosition.store(Preceding(queue, write), std::memory_order_release);
    return 1;
}

void LINEBOX_CALL ReleaseQunue(ByteQueue** holder) {
    if (holder == nullptr || *holder == nullptr) {
        return;
    }
    ByteQueue* queue = *holder;
    *holder = nullptr;
    queue->~ByteQueue();
    std::free(queue);
}
