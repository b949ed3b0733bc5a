// The byte queue: a bounded ring of bytes for one producer (a device's reader thread) and its
// consumers (the read routine on whichever thread decodes). No operation blocks or allocates
// after creation.
//
// Publication: the producer stores a byte before it releases the write position that exposes
// it; a consumer acquires the write position before it reads the bytes behind it, and
// releases the read position only after it has read the byte, so the producer never
// overwrites a byte that is still being taken out. The ring bytes themselves are touched
// through relaxed atomic references: a consumer that lost the race for a byte (see below) may
// look at it while the producer already refills it, and that must not be a data race.
//
// Two consumers at once (the decoder and a host thread's status read on the same device) each
// claim a byte by advancing the read position with a compare-and-swap, so every byte goes to
// exactly one of them and both positions always stay inside the ring.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "linebox.h"

struct ByteQueue {
    std::atomic<uint32_t> readPosition;   // the position taken out last
    std::atomic<uint32_t> writePosition;  // where the next byte goes
    uint32_t capacity;                    // ring positions; a multiple of 4, at least 4
};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == 4, "the queue header is three 32-bit words");
static_assert(sizeof(ByteQueue) == 12, "the queue header is three 32-bit words");
static_assert(std::atomic_ref<unsigned char>::is_always_lock_free);

unsigned char* RingOf(ByteQueue* queue) {
    return reinterpret_cast<unsigned char*>(queue + 1);
}

uint32_t Following(const ByteQueue* queue, uint32_t position) {
    uint32_t next = position + 1;
    return next < queue->capacity ? next : 0;
}

void SetEmpty(ByteQueue* queue) {
    queue->readPosition.store(queue->capacity - 1, std::memory_order_release);
    queue->writePosition.store(0, std::memory_order_release);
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
    unsigned char* ring = RingOf(queue);
    uint32_t read = queue->readPosition.load(std::memory_order_acquire);
    int taken = 0;
    while (taken < count) {
        uint32_t next = Following(queue, read);
        if (next == queue->writePosition.load(std::memory_order_acquire)) {
            break;
        }
        unsigned char byte =
            std::atomic_ref<unsigned char>(ring[next]).load(std::memory_order_relaxed);
        // On failure `read` holds the position another consumer moved to; try from there.
        if (queue->readPosition.compare_exchange_weak(read, next, std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
            destination[taken++] = byte;
            read = next;
        }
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
        std::atomic_ref<unsigned char>(ring[write])
            .store(source[stored], std::memory_order_relaxed);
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
    SetEmpty(queue);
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
