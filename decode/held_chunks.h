// SPDX-License-Identifier: MIT
// Bytes the library holds for a host that has not taken them yet (events waiting in a device's
// outbox, a model-3 box's received bytes waiting for the decoder): a FIFO of fixed chunks that
// grows while the host falls behind and gives its chunks back as it catches up. Every chunk
// counts against the queue's own limit and one limit for the whole library, so what a host
// that stops taking costs stays bounded.
#ifndef LINEBOX_DECODE_HELD_CHUNKS_H
#define LINEBOX_DECODE_HELD_CHUNKS_H

#include <cstddef>
#include <cstdint>

// Memory in one chunk, its link included.
constexpr size_t kHeldChunkSize = 16 * 1024;
// All queues together never hold more.
constexpr size_t kHeldMemoryLimit = 16 * 1024 * 1024;

struct HeldChunk;

// Not locked: its owner serialises the calls.
struct ChunkQueue {
    HeldChunk* head;
    HeldChunk* tail;
    HeldChunk* spare;   // one emptied chunk kept, so a host that keeps up costs no allocation
    size_t readOffset;  // in the head chunk
    size_t size;        // bytes held
    size_t chunks;      // chunks allocated, the spare included
    size_t limit;       // bytes of chunks this queue may allocate
};

void ChunkQueueInit(ChunkQueue* queue, size_t limit);
// Appends all the bytes, or none when the limits leave no room for them (or no memory).
bool ChunkQueuePush(ChunkQueue* queue, const void* bytes, size_t count);
// Copies up to count bytes from the front without taking them; returns how many.
size_t ChunkQueuePeek(const ChunkQueue* queue, void* out, size_t count);
// True when a push of count bytes would take no new chunk, so that it cannot fail.
bool ChunkQueueHasRoom(const ChunkQueue* queue, size_t count);
// Takes up to count bytes from the front.
void ChunkQueueDrop(ChunkQueue* queue, size_t count);
// Frees every chunk.
void ChunkQueueFree(ChunkQueue* queue);

// Memory all queues hold now, and the most they held since the process started.
size_t HeldMemoryNow();
size_t HeldMemoryPeak();

#endif  // LINEBOX_DECODE_HELD_CHUNKS_H
