// SPDX-License-Identifier: MIT
#include "decode/event_outbox.h"

#include <cstring>

#include "base/host_window.h"
#include "platform/platform.h"
#include "trace/trace.h"

std::atomic<uint32_t> g_textReadCount{0};
std::atomic<int32_t> g_outboxProof{kOutboxProofMarker};
std::atomic<bool> g_releaseOnRead{false};

namespace {

// Markers are unique across devices, so a stale one never releases another event.
std::atomic<uint32_t> g_nextMarker{1};
// Gone boxes' outboxes that still hold events.
std::atomic<int32_t> g_goneHolding{0};

// Held while a batch and its marker are posted, so that the batches of all devices reach the
// host's queue whole and in the order of the in-hand list, and while that list is read.
SpinLock g_handOverLock;
// The outboxes whose text event is in the host's hands, oldest first.
EventOutbox* g_inHandHead LB_GUARDED_BY(g_handOverLock) = nullptr;

uint32_t NextMarker() {
    uint32_t marker = g_nextMarker.fetch_add(1, std::memory_order_relaxed);
    return marker != 0 ? marker : g_nextMarker.fetch_add(1, std::memory_order_relaxed);
}

// One held entry: this header, then textLength bytes of text.
struct EntryHeader {
    intptr_t value;
    int32_t code;
    uint8_t textKind;  // 0 none; 1 number text and name cleared; 2 number text only
    uint8_t textLength;
    uint8_t flags;
    uint8_t unused;
};

struct Entry {
    EntryHeader header;
    DecodedText text;
};

bool BearsText(const EntryHeader& header) {
    return header.code != kOutboxStoreOnly && header.textKind != 0;
}

bool PushEntry(EventOutbox* outbox, const EntryHeader& header, const DecodedText* text) {
    unsigned char record[sizeof(EntryHeader) + kNumberTextCapacity];
    std::memcpy(record, &header, sizeof header);
    if (text != nullptr && header.textLength > 0) {
        std::memcpy(record + sizeof header, text->text, header.textLength);
    }
    return ChunkQueuePush(&outbox->held, record, sizeof header + header.textLength);
}

// The text is filled in only for an entry that has one to store: most events carry none, and
// nothing reads the text of those.
void FrontEntry(const EventOutbox* outbox, Entry* entry) {
    unsigned char record[sizeof(EntryHeader) + kNumberTextCapacity];
    size_t got = ChunkQueuePeek(&outbox->held, record, sizeof record);
    std::memcpy(&entry->header, record, sizeof entry->header);
    if (entry->header.textKind == 0) {
        entry->text.length = 0;
        return;
    }
    std::memset(&entry->text, 0, sizeof entry->text);
    size_t length = entry->header.textLength;
    if (sizeof(EntryHeader) + length > got) {
        length = 0;
    }
    std::memcpy(entry->text.text, record + sizeof(EntryHeader), length);
    entry->text.length = static_cast<int32_t>(length);
}

void PopEntry(EventOutbox* outbox, const Entry& entry) {
    ChunkQueueDrop(&outbox->held, sizeof(EntryHeader) + entry.header.textLength);
    --outbox->count;
}

// With the lock held, after count or gone changed.
void UpdateHolding(EventOutbox* outbox) {
    bool holding = outbox->gone.load(std::memory_order_relaxed) && outbox->count > 0;
    if (holding != outbox->countedHolding) {
        outbox->countedHolding = holding;
        g_goneHolding.fetch_add(holding ? 1 : -1, std::memory_order_acq_rel);
    }
}

void StoreText(EventOutbox* outbox, const Entry& entry) {
    if (entry.header.textKind != 0 && outbox->buffer != nullptr) {
        StoreDecodedText(outbox->buffer, entry.text, entry.header.textKind == 1);
    }
}

OutboxPostResult PostEvent(const EventOutbox* outbox, const EntryHeader& header) {
    if (outbox->ports == nullptr) {
        PostToHostWindow(header.code, header.value);
        return kOutboxPosted;
    }
    return outbox->ports->postEvent(outbox, header.code, header.value,
                                    (header.flags & kOutboxLiveWindowOnly) != 0);
}

OutboxPostResult PostMarker(const EventOutbox* outbox, uint32_t marker) {
    return outbox->ports != nullptr ? outbox->ports->postMarker(outbox, marker) : kOutboxNoTarget;
}

void LinkInHand(EventOutbox* outbox) LB_REQUIRES(g_handOverLock) {
    outbox->nextInHand = nullptr;
    EventOutbox** link = &g_inHandHead;
    while (*link != nullptr) {
        link = &(*link)->nextInHand;
    }
    *link = outbox;
    outbox->textInHand = true;
}

void UnlinkInHand(EventOutbox* outbox) LB_REQUIRES(g_handOverLock) {
    for (EventOutbox** link = &g_inHandHead; *link != nullptr; link = &(*link)->nextInHand) {
        if (*link == outbox) {
            *link = outbox->nextInHand;
            break;
        }
    }
    outbox->nextInHand = nullptr;
    outbox->textInHand = false;
}

// With the outbox lock held: the batch in the host's hands is done with.
void ClearAwaited(EventOutbox* outbox) {
    if (outbox->textInHand) {
        SpinLockHold hold(g_handOverLock);
        UnlinkInHand(outbox);
    }
    outbox->awaited = 0;
    outbox->markerOwed = false;
}

// With the lock held: whether the batch in the host's hands may be left behind now.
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

// What a release leaves for the caller once the lock is released.
struct Pending {
    bool askRelease;  // ask the watch window's thread for a release (it keeps the timer)
    bool retry;       // the host's queue refused a post: try again later
    bool flush;       // nobody is left to release: everything goes out at once
};

// With the lock and the hand-over lock held, after a batch of `posted` events went out (text:
// the last bore a text; refused: the host's queue refused the next): its marker. Returns true
// when the next batch may follow at once.
bool EndBatch(EventOutbox* outbox, Pending* pending, int posted, bool text, bool refused)
    LB_REQUIRES(g_handOverLock) {
    if (posted == 0) {
        return false;
    }
    if (text && outbox->proof == kOutboxProofRead) {
        // Only a wait for a text read times out; the clock is read for that one alone.
        outbox->awaitedSince = PlatTickCount();
        outbox->awaited = NextMarker();
        g_releaseOnRead.store(true, std::memory_order_release);
        return false;
    }
    if (g_outboxProof.load(std::memory_order_relaxed) == kOutboxProofRead) {
        return !refused;  // events without text go on; only a text read proves anything
    }
    outbox->proof = kOutboxProofMarker;
    outbox->awaited = NextMarker();
    OutboxPostResult result = PostMarker(outbox, outbox->awaited);
    if (result == kOutboxPosted) {
        return false;
    }
    if (result == kOutboxRefused) {
        outbox->markerOwed = true;
        pending->retry = true;
        return false;
    }
    // A marker that cannot be posted would never come back: the batch counts as handled.
    if (text) {
        UnlinkInHand(outbox);
    }
    outbox->awaited = 0;
    if (!refused && outbox->count > 0 && outbox->ports != nullptr) {
        pending->flush = true;
    }
    return false;
}

// With the lock held: one batch, as kOutboxBatch events up to and including the first text
// event, then its marker. Returns true when the next batch may follow at once (no marker
// could be posted, or the proof is a text read and the batch had no text).
bool PostBatch(EventOutbox* outbox, Pending* pending) {
    SpinLockHold handOver(g_handOverLock);
    int posted = 0;
    bool text = false;
    bool refused = false;
    while (outbox->count > 0 && posted < kOutboxBatch && !text) {
        Entry entry;
        FrontEntry(outbox, &entry);
        if (entry.header.code == kOutboxStoreOnly) {
            StoreText(outbox, entry);
            PopEntry(outbox, entry);
            continue;
        }
        const bool bearsText = BearsText(entry.header);
        if (bearsText) {
            StoreText(outbox, entry);
            outbox->inHandText = entry.text;
            // Taken before the post, so that a read right after it counts.
            outbox->proof = g_outboxProof.load(std::memory_order_relaxed);
            outbox->readsAtPost = g_textReadCount.load(std::memory_order_acquire);
        }
        OutboxPostResult result = PostEvent(outbox, entry.header);
        if (result == kOutboxRefused) {
            refused = true;
            break;
        }
        PopEntry(outbox, entry);
        if (result == kOutboxNoTarget) {
            continue;  // the host window is gone: nobody to hand it to
        }
        ++posted;
        if (bearsText) {
            text = true;
            LinkInHand(outbox);
        }
    }
    if (refused) {
        pending->retry = true;
    }
    return EndBatch(outbox, pending, posted, text, refused);
}

// With the lock held: an event without text that finds nothing held and no batch in the
// host's hands goes out at once as a batch of its own, as a release would post it once held,
// without its way through the held chunks. False when the event must be held as usual.
bool PostAlone(EventOutbox* outbox, const EntryHeader& header, Pending* pending) {
    if (outbox->count != 0 || outbox->awaited != 0 || outbox->closed || outbox->ports == nullptr ||
        outbox->dropping || header.textKind != 0 || header.textLength != 0 ||
        header.code == kOutboxStoreOnly) {
        return false;
    }
    if (!outbox->gone.load(std::memory_order_relaxed) &&
        g_goneHolding.load(std::memory_order_acquire) > 0) {
        return false;
    }
    // Held it would be dropped: the usual way counts and traces that.
    if (!ChunkQueueHasRoom(&outbox->held, sizeof header)) {
        return false;
    }
    SpinLockHold handOver(g_handOverLock);
    OutboxPostResult result = PostEvent(outbox, header);
    if (result == kOutboxRefused) {
        PushEntry(outbox, header, nullptr);
        ++outbox->count;
        pending->retry = true;
    } else {
        EndBatch(outbox, pending, result == kOutboxPosted ? 1 : 0, false, false);
    }
    UpdateHolding(outbox);
    return true;
}

// With the lock held: posts what may go out now.
void ReleaseLocked(EventOutbox* outbox, Pending* pending) {
    if (outbox->awaited != 0 && outbox->markerOwed) {
        OutboxPostResult result;
        {
            SpinLockHold handOver(g_handOverLock);
            result = PostMarker(outbox, outbox->awaited);
        }
        if (result == kOutboxRefused) {
            pending->retry = true;
            return;
        }
        outbox->markerOwed = false;
        if (result == kOutboxNoTarget) {
            ClearAwaited(outbox);
        } else {
            return;
        }
    }
    if (!AwaitedHandled(outbox)) {
        return;
    }
    if (outbox->awaited != 0) {
        ClearAwaited(outbox);
    }
    // A gone box's events (its event 2 among them) go out before those of open boxes.
    if (!outbox->gone.load(std::memory_order_relaxed) &&
        g_goneHolding.load(std::memory_order_acquire) > 0) {
        return;
    }
    while (outbox->count > 0 && PostBatch(outbox, pending)) {
    }
    UpdateHolding(outbox);
}

void FlushLocked(EventOutbox* outbox) {
    while (outbox->count > 0) {
        Entry entry;
        FrontEntry(outbox, &entry);
        StoreText(outbox, entry);
        if (entry.header.code != kOutboxStoreOnly) {
            PostEvent(outbox, entry.header);
        }
        PopEntry(outbox, entry);
    }
    if (outbox->awaited != 0) {
        ClearAwaited(outbox);
    }
    outbox->closed = true;
    UpdateHolding(outbox);
}

void AfterRelease(EventOutbox* outbox, const Pending& pending) {
    if (pending.flush) {
        OutboxFlush(outbox);
        return;
    }
    if (pending.askRelease && PostMarker(outbox, 0) == kOutboxNoTarget) {
        OutboxFlush(outbox);
    }
}

void TraceDrops(bool started, uint32_t startedAt, uint32_t dropped) {
    if (started) {
        TraceLog("---- events held for the host past %u KiB: dropping\n",
                 static_cast<unsigned>(startedAt));
    }
    if (dropped != 0) {
        TraceLog("---- %u events dropped while the host did not take them\n",
                 static_cast<unsigned>(dropped));
    }
}

}  // namespace

void OutboxBind(EventOutbox* outbox, LbDecodeBuffer* buffer, const OutboxPorts* ports,
                void* hostWindow, void* releaseWindow) {
    SpinLockHold hold(outbox->lock);
    ChunkQueueInit(&outbox->held, kOutboxHeldLimit);
    outbox->count = 0;
    outbox->awaited = 0;
    outbox->markerOwed = false;
    outbox->releaseAsked = false;
    outbox->closed = false;
    outbox->gone.store(false);
    outbox->countedHolding = false;
    outbox->dropping = false;
    outbox->textInHand = false;
    outbox->retryOwed.store(false, std::memory_order_relaxed);
    outbox->nextInHand = nullptr;
    outbox->droppedEvents = 0;
    outbox->droppedReported = 0;
    outbox->buffer = buffer;
    outbox->ports = ports;
    outbox->hostWindow = hostWindow;
    outbox->releaseWindow = releaseWindow;
}

void OutboxFree(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    if (outbox->awaited != 0) {
        ClearAwaited(outbox);
    }
    outbox->count = 0;
    UpdateHolding(outbox);
    ChunkQueueFree(&outbox->held);
}

bool OutboxAppend(EventOutbox* outbox, int32_t code, intptr_t value, const DecodedText* text,
                  int32_t textKind, uint8_t flags) {
    Pending pending = {false, false, false};
    bool dropStarted = false;
    uint32_t droppingFrom = 0;
    uint32_t droppedNow = 0;
    {
        SpinLockHold hold(outbox->lock);
        EntryHeader header = {};
        header.value = value;
        header.code = code;
        header.textKind = static_cast<uint8_t>(text != nullptr ? textKind : 0);
        header.textLength = static_cast<uint8_t>(text != nullptr ? text->length : 0);
        header.flags = flags;
        if (PostAlone(outbox, header, &pending)) {
            outbox->retryOwed.store(pending.retry, std::memory_order_relaxed);
        } else if (!PushEntry(outbox, header, text)) {
            ++outbox->droppedEvents;
            if (!outbox->dropping) {
                outbox->dropping = true;
                dropStarted = true;
                droppingFrom = static_cast<uint32_t>(outbox->held.chunks * kHeldChunkSize / 1024);
            }
        } else {
            if (outbox->dropping) {
                outbox->dropping = false;
                droppedNow = outbox->droppedEvents - outbox->droppedReported;
                outbox->droppedReported = outbox->droppedEvents;
            }
            ++outbox->count;
            if (outbox->closed || outbox->ports == nullptr) {
                FlushLocked(outbox);
                outbox->closed = outbox->ports != nullptr;
            } else {
                ReleaseLocked(outbox, &pending);
                outbox->retryOwed.store(pending.retry, std::memory_order_relaxed);
                // A host on another thread may never read: the watch window's timer ends the
                // wait.
                if (outbox->count > 0 && outbox->awaited != 0 &&
                    outbox->proof == kOutboxProofRead && !outbox->releaseAsked) {
                    outbox->releaseAsked = true;
                    pending.askRelease = true;
                }
            }
        }
    }
    TraceDrops(dropStarted, droppingFrom, droppedNow);
    AfterRelease(outbox, pending);
    return pending.retry;
}

bool OutboxRelease(EventOutbox* outbox, uint32_t marker) {
    Pending pending = {false, false, false};
    bool waiting;
    {
        SpinLockHold hold(outbox->lock);
        outbox->releaseAsked = false;
        if (marker != 0 && outbox->awaited == marker && !outbox->markerOwed) {
            ClearAwaited(outbox);
        }
        ReleaseLocked(outbox, &pending);
        outbox->retryOwed.store(pending.retry, std::memory_order_relaxed);
        waiting =
            (outbox->count > 0 && outbox->awaited != 0 && outbox->proof == kOutboxProofRead) ||
            pending.retry;
    }
    AfterRelease(outbox, pending);
    return waiting;
}

bool OutboxRetryOwed(EventOutbox* outbox) {
    // Asked by the reader before each wait: one word, no lock. What it reads may change right
    // after either way; a release that changes it is the one that acts on it.
    return outbox->retryOwed.load(std::memory_order_relaxed);
}

void OutboxFlush(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    FlushLocked(outbox);
}

uint32_t OutboxDiscard(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    uint32_t dropped = outbox->count;
    while (outbox->count > 0) {
        Entry entry;
        FrontEntry(outbox, &entry);
        PopEntry(outbox, entry);
    }
    if (outbox->awaited != 0) {
        ClearAwaited(outbox);
    }
    outbox->closed = true;
    UpdateHolding(outbox);
    return dropped;
}

void OutboxMarkGone(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    outbox->gone.store(true);
    outbox->buffer = nullptr;
    UpdateHolding(outbox);
}

bool OutboxIdle(EventOutbox* outbox) {
    SpinLockHold hold(outbox->lock);
    return outbox->count == 0 && outbox->awaited == 0;
}

bool GoneOutboxesHold() {
    return g_goneHolding.load(std::memory_order_acquire) > 0;
}

bool OutboxCopyGoneText(unsigned char* out, int* length) {
    SpinLockHold hold(g_handOverLock);
    const EventOutbox* head = g_inHandHead;
    if (head == nullptr || !head->gone.load(std::memory_order_acquire)) {
        return false;
    }
    int count = head->inHandText.length;
    count = count < 0 ? 0 : (count > kNumberTextLongest ? kNumberTextLongest : count);
    std::memcpy(out, head->inHandText.text, static_cast<size_t>(count));
    *length = count;
    return true;
}
