// SPDX-License-Identifier: MIT
#include "decode/held_chunks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Stores a byte stream in a linked list of fixed chunks: a push fills the tail chunk and links new
// ones behind it, a peek copies from the head, and a drop advances readOffset and unlinks chunks
// that are used up. Records may straddle chunks, as only the byte order is kept. One emptied chunk
// stays with the queue as its spare and is reused before anything is allocated. Two atomic
// counters shared by all queues track the chunk memory and its peak; the queues themselves rely on
// their owner's locking.
struct HeldChunk {
    HeldChunk* next;
    size_t used;
    unsigned char bytes[kHeldChunkSize - 2 * sizeof(void*)];
};

namespace {

// Payload of one chunk: 16384 - 16 = 16368 bytes with 8-byte pointers.
constexpr size_t kChunkBytes = sizeof(HeldChunk::bytes);

// Counts whole chunks, spares included, not the bytes stored in them. Atomic because queues with
// different owners change it at the same time.
std::atomic<size_t> g_heldMemory{0};
std::atomic<size_t> g_heldMemoryPeak{0};

// Counts a chunk against the library's limit; false when it would go past it.
bool ReserveChunk() {
    size_t now = g_heldMemory.load(std::memory_order_relaxed);
    // A failed exchange reloads now, so the limit is tested again against the current total and
    // concurrent callers cannot pass it together.
    do {
        if (now + sizeof(HeldChunk) > kHeldMemoryLimit) {
            return false;
        }
    } while (!g_heldMemory.compare_exchange_weak(now, now + sizeof(HeldChunk),
                                                 std::memory_order_relaxed));
    size_t peak = g_heldMemoryPeak.load(std::memory_order_relaxed);
    // After the successful exchange now still holds the total before this chunk, hence the added
    // size. The loop ends once another thread has recorded a peak at least as high.
    while (now + sizeof(HeldChunk) > peak &&
           !g_heldMemoryPeak.compare_exchange_weak(peak, now + sizeof(HeldChunk),
                                                   std::memory_order_relaxed)) {
    }
    return true;
}

void ReturnChunk() {
    g_heldMemory.fetch_sub(sizeof(HeldChunk), std::memory_order_relaxed);
}

// The spare is already counted in chunks and in the library's total, so reusing it checks no limit
// and cannot fail.
HeldChunk* TakeChunk(ChunkQueue* queue) {
    HeldChunk* chunk = queue->spare;
    if (chunk != nullptr) {
        queue->spare = nullptr;
    } else {
        // The queue's own limit is tested first, so a refusal there leaves no reservation to undo.
        // A limit of 2 MiB admits 128 chunks of 16 KiB.
        if ((queue->chunks + 1) * sizeof(HeldChunk) > queue->limit || !ReserveChunk()) {
            return nullptr;
        }
        chunk = static_cast<HeldChunk*>(std::malloc(sizeof(HeldChunk)));
        if (chunk == nullptr) {
            ReturnChunk();
            return nullptr;
        }
        ++queue->chunks;
    }
    chunk->next = nullptr;
    chunk->used = 0;
    return chunk;
}

// A chunk kept as the spare stays counted; only a freed one lowers the counts.
void GiveBack(ChunkQueue* queue, HeldChunk* chunk) {
    if (queue->spare == nullptr) {
        queue->spare = chunk;
        return;
    }
    std::free(chunk);
    --queue->chunks;
    ReturnChunk();
}

// Room the tail chunk has, and how many more chunks `count` bytes need beyond it.
size_t ChunksNeeded(const ChunkQueue* queue, size_t count) {
    size_t room = queue->tail != nullptr ? kChunkBytes - queue->tail->used : 0;
    // Rounds up: with 8 bytes of room and 20 to store, 12 remain and need one chunk.
    return count <= room ? 0 : (count - room + kChunkBytes - 1) / kChunkBytes;
}

}  // namespace

void ChunkQueueInit(ChunkQueue* queue, size_t limit) {
    std::memset(queue, 0, sizeof *queue);
    queue->limit = limit;
}

bool ChunkQueuePush(ChunkQueue* queue, const void* bytes, size_t count) {
    // Every chunk the bytes need is had first, so that a record is stored whole or not at all.
    HeldChunk* fresh = nullptr;
    HeldChunk* freshTail = nullptr;
    for (size_t needed = ChunksNeeded(queue, count); needed > 0; --needed) {
        HeldChunk* chunk = TakeChunk(queue);
        if (chunk == nullptr) {
            // Nothing has been linked or copied yet, so returning the chunks leaves the held bytes
            // as they were.
            while (fresh != nullptr) {
                HeldChunk* next = fresh->next;
                GiveBack(queue, fresh);
                fresh = next;
            }
            return false;
        }
        (freshTail != nullptr ? freshTail->next : fresh) = chunk;
        freshTail = chunk;
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // A new chunk is linked only when the tail is full, so every chunk before the tail is
        // full.
        if (queue->tail == nullptr || queue->tail->used == kChunkBytes) {
            HeldChunk* chunk = fresh;
            if (chunk == nullptr) {
                break;  // not reached: the chunks the bytes need were counted above
            }
            fresh = chunk->next;
            chunk->next = nullptr;
            if (queue->tail != nullptr) {
                queue->tail->next = chunk;
            } else {
                queue->head = chunk;
                queue->readOffset = 0;
            }
            queue->tail = chunk;
        }
        size_t part = kChunkBytes - queue->tail->used;
        if (part > count) {
            part = count;
        }
        std::memcpy(queue->tail->bytes + queue->tail->used, from, part);
        queue->tail->used += part;
        queue->size += part;
        from += part;
        count -= part;
    }
    while (fresh != nullptr) {
        HeldChunk* next = fresh->next;
        GiveBack(queue, fresh);
        fresh = next;
    }
    return count == 0;
}

bool ChunkQueueHasRoom(const ChunkQueue* queue, size_t count) {
    const size_t needed = ChunksNeeded(queue, count);
    // A push takes the spare first, so one missing chunk is covered by it.
    return needed == 0 || (needed == 1 && queue->spare != nullptr);
}

size_t ChunkQueuePeek(const ChunkQueue* queue, void* out, size_t count) {
    auto* to = static_cast<unsigned char*>(out);
    size_t copied = 0;
    size_t offset = queue->readOffset;
    // readOffset applies to the head chunk only; later chunks are read from their start.
    for (const HeldChunk* chunk = queue->head; chunk != nullptr && copied < count;
         chunk = chunk->next, offset = 0) {
        size_t part = chunk->used - offset;
        if (part > count - copied) {
            part = count - copied;
        }
        std::memcpy(to + copied, chunk->bytes + offset, part);
        copied += part;
    }
    return copied;
}

void ChunkQueueDrop(ChunkQueue* queue, size_t count) {
    while (count > 0 && queue->head != nullptr) {
        HeldChunk* chunk = queue->head;
        size_t part = chunk->used - queue->readOffset;
        if (part > count) {
            part = count;
        }
        queue->readOffset += part;
        queue->size -= part;
        count -= part;
        // A partly filled chunk that has been read to its end can only be the tail, so the queue
        // is then empty and the chunk can go too.
        if (queue->readOffset == chunk->used && (chunk->used == kChunkBytes || queue->size == 0)) {
            queue->head = chunk->next;
            if (queue->head == nullptr) {
                queue->tail = nullptr;
            }
            queue->readOffset = 0;
            GiveBack(queue, chunk);
        }
    }
}

void ChunkQueueFree(ChunkQueue* queue) {
    HeldChunk* chunk = queue->head;
    while (chunk != nullptr) {
        HeldChunk* next = chunk->next;
        std::free(chunk);
        ReturnChunk();
        chunk = next;
    }
    // The spare is never linked in the list, so the loop above has not freed it.
    if (queue->spare != nullptr) {
        std::free(queue->spare);
        ReturnChunk();
    }
    // Init clears the whole struct; the limit is carried over so that the queue can be used again.
    size_t limit = queue->limit;
    ChunkQueueInit(queue, limit);
}

size_t HeldMemoryNow() {
    return g_heldMemory.load(std::memory_order_relaxed);
}

size_t HeldMemoryPeak() {
    return g_heldMemoryPeak.load(std::memory_order_relaxed);
}
