// SPDX-License-Identifier: MIT
// Decode buffers of torn-down records. GetDecodeBuff returns a raw pointer by its contract, and
// a host thread (reading a caller number, say) may still hold it when the device is swept out
// or when the transport closes, so a block is never given back to the system while the library
// is loaded: it leaves its record into the kept blocks, and a later opening takes it from there.
//
// A block retired while the transport is open keeps its box's last text until the transport
// closes, up to kKeptLimit kept blocks: past that, an opening takes the oldest kept block
// instead of a new one, so an older pointer shows the new box's texts (436 bytes a block, so
// the kept blocks hold at most about 1.7 MiB). Blocks of a closed transport are taken first.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/spin_lock.h"
#include "transport/device_records.h"

namespace {

constexpr int kKeptLimit = 4096;

struct KeptBlock {
    LbDecodeBuffer* block;
    int32_t size;
    uint32_t transport;  // the transport it was retired from (g_transportsClosed then)
};

SpinLock g_keptLock;
// Oldest first.
KeptBlock g_kept[kKeptLimit] LB_GUARDED_BY(g_keptLock);
int g_keptCount LB_GUARDED_BY(g_keptLock);
uint32_t g_transportsClosed LB_GUARDED_BY(g_keptLock);

// The kept block to give an opening that needs `size` bytes, or -1: one of a closed transport,
// else, once the limit is reached, the oldest. Only blocks at least that large serve.
int ChooseKeptLocked(int32_t size) LB_REQUIRES(g_keptLock) {
    int oldestFitting = -1;
    for (int i = 0; i < g_keptCount; ++i) {
        if (g_kept[i].size < size) {
            continue;
        }
        if (g_kept[i].transport != g_transportsClosed) {
            return i;
        }
        if (oldestFitting < 0) {
            oldestFitting = i;
        }
    }
    return g_keptCount >= kKeptLimit ? oldestFitting : -1;
}

void RemoveKeptLocked(int index) LB_REQUIRES(g_keptLock) {
    std::memmove(&g_kept[index], &g_kept[index + 1],
                 static_cast<size_t>(g_keptCount - index - 1) * sizeof(KeptBlock));
    --g_keptCount;
}

// Host threads may be reading the block: every byte is cleared by an atomic store of the width
// the decoder writes that field with.
template <typename T>
void ClearField(T& field) {
    std::atomic_ref<T>(field).store(0, std::memory_order_relaxed);
}

// The texts are cleared as the decoder replaces them, inside an odd textSequence, so that a
// host reading under the sequence never takes a half-cleared text for a whole one.
void ClearBlock(LbDecodeBuffer* block, int32_t size) {
    std::atomic_ref<uint32_t> sequence(block->textSequence);
    uint32_t start = sequence.load(std::memory_order_relaxed) | 1u;
    sequence.store(start, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    ClearField(block->numberLength);
    ClearField(block->nameLength);
    ClearField(block->assembledLength);
    ClearField(block->lastReceiveTick);
    for (uint8_t& byte : block->assembly) {
        ClearField(byte);
    }
    for (uint8_t& byte : block->numberText) {
        ClearField(byte);
    }
    for (uint8_t& byte : block->nameText) {
        ClearField(byte);
    }
    auto* beyond = reinterpret_cast<uint8_t*>(block + 1);
    for (int32_t i = 0; i < size - static_cast<int32_t>(sizeof(LbDecodeBuffer)); ++i) {
        ClearField(beyond[i]);
    }
    sequence.store(start + 1, std::memory_order_release);
}

}  // namespace

LbDecodeBuffer* TakeDecodeBuffer(int32_t* size) {
    int32_t wanted = *size;
    if (wanted < static_cast<int32_t>(sizeof(LbDecodeBuffer))) {
        wanted = static_cast<int32_t>(sizeof(LbDecodeBuffer));
    }
    KeptBlock chosen = {nullptr, 0, 0};
    {
        SpinLockHold hold(g_keptLock);
        int index = ChooseKeptLocked(wanted);
        if (index >= 0) {
            chosen = g_kept[index];
            RemoveKeptLocked(index);
        }
    }
    if (chosen.block != nullptr) {
        ClearBlock(chosen.block, chosen.size);
        *size = chosen.size;
        return chosen.block;
    }
    *size = wanted;
    return static_cast<LbDecodeBuffer*>(std::calloc(1, static_cast<size_t>(wanted)));
}

void RetireDecodeBuffer(LbDecodeBuffer* buffer, int32_t size) {
    if (buffer == nullptr) {
        return;
    }
    SpinLockHold hold(g_keptLock);
    if (g_keptCount == kKeptLimit) {
        // Full only when no kept block was large enough for the openings since (a host raised
        // the decode-buffer size): the oldest leaves the table to make room, but stays
        // allocated, as every block handed out does while the library is loaded.
        RemoveKeptLocked(0);
    }
    g_kept[g_keptCount++] = {buffer, size, g_transportsClosed};
}

void ReleaseRetiredDecodeBuffers() {
    SpinLockHold hold(g_keptLock);
    ++g_transportsClosed;
}
