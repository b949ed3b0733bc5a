#include "decode/event_outbox.h"

#include "base/host_window.h"
#include "platform/platform.h"

std::atomic<uint32_t> g_textReadCount{0};
std::atomic<void (*)()> g_textReadNotice{nullptr};
std::atomic<int32_t> g_outboxProof{kOutboxProofMarker};
std::atomic<bool> g_releaseOnRead{false};

namespace {

// Markers are unique across devices, so a stale one never releases another event.
std::atomic<uint32_t> g_nextMarker{1};

uint32_t NextMarker() {
    uint32_t marker = g_nextMarker.fetch_add(1, std::memory_order_relaxed);
    return marker != 0 ? marker : g_nextMarker.fetch_add(1, std::memory_order_relaxed);
}

bool BearsText(const OutboxEntry& entry) {
    return entry.code != kOutboxStoreOnly && entry.textKind != 0;
}

// With the lock held, so that posts from the decoder's thread and the watch window's thread
// keep the order of the entries.
void PostEntry(EventOutbox* outbox, const OutboxEntry& entry) {
    if (entry.textKind != 0 && outbox->buffer != nullptr) {
        StoreDecodedText(outbox->buffer, entry.text, entry.textKind == 1);
    }
    if (entry.code != kOutboxStoreOnly) {
        PostToHostWindow(entry.code, entry.value);
    }
}

const OutboxEntry& TakeOldest(EventOutbox* outbox) {
    const OutboxEntry& entry = outbox->entries[outbox->first];
    outbox->first = (outbox->first + 1) % kOutboxCapacity;
    --outbox->count;
    return entry;
}

// With the lock held: whether the text event in the host's hands may be left behind now.
bool AwaitedHandled(const EventOutbox* outbox) {
    if (outbox->awaited == 0) {
        return true;
    }
    if (outbox->proof != kOutboxProofRead) {
        return false;
    }
    return g_textReadCount.load(std::memory_order_acquire) != outbox->readsAtPost ||
           PlatTickCount() - outbox->awaitedSince >= kOutboxReadWaitMs;
}

// What a release leaves for the caller to post once the lock is released.
struct Pending {
    uint32_t marker;  // post this marker
    bool askRelease;  // ask the watch window's thread for a release (it keeps the timer)
};

// With the lock held: posts entries in order until a text event goes out or none is left.
Pending ReleaseLocked(EventOutbox* outbox) {
    Pending pending = {0, false};
    if (!AwaitedHandled(outbox)) {
        return pending;
    }
    outbox->awaited = 0;
    while (outbox->count > 0) {
        const OutboxEntry& entry = TakeOldest(outbox);
        if (!BearsText(entry)) {
            PostEntry(outbox, entry);
            continue;
        }
        // Taken before the post, so that a read right after it counts.
        outbox->proof = g_outboxProof.load(std::memory_order_relaxed);
        if (outbox->proof == kOutboxProofRead) {
            g_releaseOnRead.store(true, std::memory_order_release);
        }
        outbox->readsAtPost = g_textReadCount.load(std::memory_order_acquire);
        outbox->awaitedSince = PlatTickCount();
        outbox->awaited = NextMarker();
        PostEntry(outbox, entry);
        if (outbox->proof == kOutboxProofMarker) {
            pending.marker = outbox->awaited;
        }
        break;
    }
    return pending;
}

// Without the lock: posts what a release left. A marker that cannot be posted would never
// come back, so the event counts as handled and the release goes on.
void PostPending(EventOutbox* outbox, Pending pending) {
    while (pending.marker != 0) {
        if (outbox->notify(outbox->owner, pending.marker)) {
            return;
        }
        SpinLockHold hold(outbox->lock);
        if (outbox->awaited != pending.marker) {
            return;
        }
        outbox->awaited = 0;
        pending = ReleaseLocked(outbox);
    }
    if (pending.askRelease && !outbox->notify(outbox->owner, 0)) {
        // Nobody is left to release them: they go out at once, in order.
        OutboxFlush(outbox);
    }
}

}  // namespace

void OutboxBind(EventOutbox* outbox, LbDecodeBuffer* buffer,
                bool (*notify)(void* owner, uint32_t marker), void* owner) {
    SpinLockHold hold(outbox->lock);
    outbox->first = 0;
    outbox->count = 0;
    outbox->awaited = 0;
    outbox->releaseAsked = 0;
    outbox->closed = 0;
    outbox->forcedReleases = 0;
    outbox->buffer = buffer;
    outbox->notify = notify;
    outbox->owner = owner;
}

void OutboxAppend(EventOutbox* outbox, int32_t code, intptr_t value, const DecodedText* text,
                  int32_t textKind) {
    Pending pending = {0, false};
    {
        SpinLockHold hold(outbox->lock);
        OutboxEntry& entry = outbox->entries[(outbox->first + outbox->count) % kOutboxCapacity];
        if (outbox->count == kOutboxCapacity) {
            // Waiting here would stall the device's reads, and losing the event would be
            // worse: the oldest goes out now, still in order.
            PostEntry(outbox, TakeOldest(outbox));
            ++outbox->forcedReleases;
        }
        entry.code = code;
        entry.textKind = text != nullptr ? textKind : 0;
        entry.value = value;
        if (text != nullptr) {
            entry.text = *text;
        } else {
            entry.text.text[0] = 0;
            entry.text.length = 0;
        }
        ++outbox->count;
        if (outbox->closed != 0 || outbox->notify == nullptr) {
            PostEntry(outbox, TakeOldest(outbox));
            return;
        }
        pending = ReleaseLocked(outbox);
        // A host on another thread may never read: the watch window's timer ends the wait.
        if (outbox->count > 0 && outbox->awaited != 0 && outbox->proof == kOutboxProofRead &&
            outbox->releaseAsked == 0) {
            outbox->releaseAsked = 1;
            pending.askRelease = true;
        }
    }
    PostPending(outbox, pending);
}

bool OutboxRelease(EventOutbox* outbox, uint32_t marker) {
    Pending pending;
    bool waiting;
    {
        SpinLockHold hold(outbox->lock);
        outbox->releaseAsked = 0;
        if (marker != 0 && outbox->awaited == marker) {
            outbox->awaited = 0;
        }
        pending = ReleaseLocked(outbox);
        waiting = outbox->count > 0 && outbox->awaited != 0 && outbox->proof == kOutboxProofRead;
    }
    PostPending(outbox, pending);
    return waiting;
}

void OutboxFlush(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    while (outbox->count > 0) {
        PostEntry(outbox, TakeOldest(outbox));
    }
    outbox->awaited = 0;
    outbox->closed = 1;
}
