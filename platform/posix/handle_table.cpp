// SPDX-License-Identifier: MIT
// The handle table: a fixed array of entries, each one 64-bit word (generation, uses, closed)
// beside the object pointer. Lookups and uses are lock-free; only making and recycling an
// entry takes the table's lock.
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

// A handle value: generation, entry index, and a low bit of 1 that no header address has.
constexpr int kIndexBits = 13;
constexpr uint32_t kEntryCount = 1u << kIndexBits;
constexpr int kHandleGenerationBits =
    static_cast<int>(sizeof(uintptr_t) * CHAR_BIT) - kIndexBits - 1 < 32
        ? static_cast<int>(sizeof(uintptr_t) * CHAR_BIT) - kIndexBits - 1
        : 32;
constexpr uint64_t kGenerationMask = (uint64_t{1} << kHandleGenerationBits) - 1;

// The word: generation in the top 32 bits, uses in bits 1..31, closed in bit 0. A free entry
// is closed with no uses, so that no lookup can take it.
constexpr uint64_t kClosed = 1;
constexpr uint64_t kOneUse = 2;
constexpr uint64_t kUsesMask = 0xFFFFFFFEu;

uint64_t GenerationOf(uint64_t word) {
    return word >> 32;
}
uint64_t UsesOf(uint64_t word) {
    return (word & kUsesMask) >> 1;
}

struct Entry {
    std::atomic<uint64_t> word;
    std::atomic<PosixWaitable*> object;
};

Entry g_entries[kEntryCount];
std::mutex g_tableLock;
uint32_t g_neverUsed;          // entries from here on have never been handed out; under lock
uint32_t g_free[kEntryCount];  // recycled entries; under lock
uint32_t g_freeCount;          // under lock
std::atomic<int> g_live{0};

bool IsTableHandle(PlatHandle handle) {
    return (reinterpret_cast<uintptr_t>(handle) & 1u) != 0;
}

uint32_t IndexOf(PlatHandle handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> 1) & (kEntryCount - 1);
}

uint64_t HandleGenerationOf(PlatHandle handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle) >> (kIndexBits + 1)) &
           kGenerationMask;
}

PlatHandle MakeHandle(uint32_t index, uint64_t generation) {
    uintptr_t value = static_cast<uintptr_t>(generation) << (kIndexBits + 1) |
                      static_cast<uintptr_t>(index) << 1 | 1u;
    return reinterpret_cast<PlatHandle>(value);
}

// A use of the entry the handle names, or null.
PosixWaitable* TakeUse(PlatHandle handle) {
    Entry& entry = g_entries[IndexOf(handle)];
    uint64_t generation = HandleGenerationOf(handle);
    uint64_t word = entry.word.load(std::memory_order_acquire);
    for (;;) {
        if (GenerationOf(word) != generation || (word & kClosed) != 0 ||
            UsesOf(word) == (kUsesMask >> 1)) {
            return nullptr;
        }
        if (entry.word.compare_exchange_weak(word, word + kOneUse, std::memory_order_acquire)) {
            return entry.object.load(std::memory_order_acquire);
        }
    }
}

// A table entry is the second half of making an event or a thread, and may fail on its own.
uint32_t FaultKindOf(const PosixWaitable* object) {
    switch (object->kind) {
        case kPosixEvent:
            return PLAT_FAULT_EVENT;
        case kPosixThread:
            return PLAT_FAULT_THREAD;
        default:
            return 0;
    }
}

void CloseObject(PosixWaitable* object) {
    switch (object->kind) {
        case kPosixEvent:
            PosixCloseEvent(object);
            break;
        case kPosixThread:
            PosixCloseThread(object);
            break;
        case kPosixMutex:
            PosixCloseMutex(object);
            break;
        default:
            break;
    }
}

// The entry is closed and its last use has ended: close the object and recycle the entry
// under a new generation, so that the old handle value stays dead.
void Finish(uint32_t index) {
    Entry& entry = g_entries[index];
    PosixWaitable* object = entry.object.exchange(nullptr, std::memory_order_acq_rel);
    if (object != nullptr) {
        CloseObject(object);
    }
    uint64_t next = (GenerationOf(entry.word.load()) + 1) & kGenerationMask;
    if (next == 0) {
        next = 1;
    }
    std::lock_guard<std::mutex> hold(g_tableLock);
    entry.word.store(next << 32 | kClosed, std::memory_order_release);
    g_free[g_freeCount++] = index;
    g_live.fetch_sub(1);
}

void EndUse(PlatHandle handle) {
    uint32_t index = IndexOf(handle);
    uint64_t after = g_entries[index].word.fetch_sub(kOneUse, std::memory_order_acq_rel) - kOneUse;
    if ((after & kClosed) != 0 && UsesOf(after) == 0) {
        Finish(index);
    }
}

}  // namespace

PlatHandle PosixNewHandle(PosixWaitable* object) {
    if (PlatFaultHit(FaultKindOf(object))) {
        PlatSetLastError(PLAT_ERROR_TOO_MANY_OPEN_FILES);  // as a full table
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_tableLock);
    uint32_t index;
    if (g_freeCount > 0) {
        index = g_free[--g_freeCount];
    } else if (g_neverUsed < kEntryCount) {
        index = g_neverUsed++;
    } else {
        PlatSetLastError(PLAT_ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    Entry& entry = g_entries[index];
    uint64_t generation = GenerationOf(entry.word.load());
    if (generation == 0) {
        generation = 1;  // a handle of generation 0 is never made, so a fresh entry is no match
    }
    entry.object.store(object, std::memory_order_release);
    entry.word.store(generation << 32, std::memory_order_release);
    g_live.fetch_add(1);
    return MakeHandle(index, generation);
}

PosixHandleUse::PosixHandleUse(PlatHandle handle)
    : handle_(handle), waitable_(nullptr), counted_(false) {
    if (handle == nullptr) {
        return;
    }
    if (IsTableHandle(handle)) {
        waitable_ = TakeUse(handle);
        counted_ = waitable_ != nullptr;
        return;
    }
    // Another backend's header, valid for as long as that backend says.
    auto* waitable = static_cast<PosixWaitable*>(handle);
    if (waitable->magic == kPosixWaitableMagic && waitable->kind == kPosixTransfer) {
        waitable_ = waitable;
    }
}

PosixHandleUse::~PosixHandleUse() {
    if (counted_) {
        EndUse(handle_);
    }
}

// Marks the entry closed; the object is closed now when nobody uses it, or by the last use.
bool PosixCloseTableHandle(PlatHandle handle) {
    if (!IsTableHandle(handle)) {
        return false;
    }
    uint32_t index = IndexOf(handle);
    Entry& entry = g_entries[index];
    uint64_t generation = HandleGenerationOf(handle);
    uint64_t word = entry.word.load(std::memory_order_acquire);
    for (;;) {
        if (GenerationOf(word) != generation || (word & kClosed) != 0) {
            return false;
        }
        if (entry.word.compare_exchange_weak(word, word | kClosed, std::memory_order_acq_rel)) {
            break;
        }
    }
    if (UsesOf(word) == 0) {
        Finish(index);
    }
    return true;
}

int PosixHandlesInUse() {
    return g_live.load();
}
