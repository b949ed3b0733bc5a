// A device's events on their way to the host. Text-bearing events (caller ID, uploads, device
// information) carry their text with them; the releasing thread writes each text into the
// device's decode buffer just before it posts the event, and posts nothing more of the device
// until the host has handled that event, so a host that reads the text in its handler gets
// that event's text however many frames followed it. Events without text wait behind a text
// event in the same queue, so the device's events reach the host in the order of its frames.
#ifndef LINEBOX_DECODE_EVENT_OUTBOX_H
#define LINEBOX_DECODE_EVENT_OUTBOX_H

#include <atomic>
#include <cstdint>

#include "base/spin_lock.h"
#include "decode/caller_data.h"
#include "linebox.h"

// A burst of call records larger than this, sent while the host handles one event, degrades as
// OutboxAppend says.
constexpr int kOutboxCapacity = 128;
// Code of an entry that only stores its text (a clearing frame) and posts nothing.
constexpr int32_t kOutboxStoreOnly = -1;

struct OutboxEntry {
    int32_t code;
    int32_t textKind;  // 0 none; 1 number text and name cleared; 2 number text only
    intptr_t value;
    DecodedText text;
};

// How the release learns that the host has handled a text event.
enum OutboxProof {
    // The host window is dispatched on the watch window's thread: a marker message posted to
    // the watch window right after the event comes back only once the host's handler of the
    // event has returned, as one thread's posted messages are handled in posting order.
    kOutboxProofMarker,
    // The host window is on another thread: the host's first text read after the post, or
    // kOutboxReadWaitMs, whichever comes first.
    kOutboxProofRead,
};

// Longest wait for a host on another thread that does not read a text.
constexpr uint32_t kOutboxReadWaitMs = 50;

// Fixed size, made with its device; no allocation on the receive path.
struct EventOutbox {
    SpinLock lock;
    OutboxEntry entries[kOutboxCapacity];
    uint32_t first;  // position of the oldest entry
    uint32_t count;
    uint32_t awaited;         // marker of the text event in the host's hands; 0 none
    uint32_t awaitedSince;    // tick of its post
    uint32_t readsAtPost;     // g_textReadCount at its post
    int32_t proof;            // OutboxProof of its post
    int32_t releaseAsked;     // a release is on its way to the watch window's thread
    int32_t closed;           // flushed for a teardown: events go out at once
    uint32_t forcedReleases;  // entries posted early because the outbox was full
    LbDecodeBuffer* buffer;
    // Posts marker to the watch window, or with marker 0 asks it for a release; false when
    // nothing could be posted. Called without the lock held.
    bool (*notify)(void* owner, uint32_t marker);
    void* owner;
};

// Counts the host's text reads (ReadCallId, ReadCIDName).
extern std::atomic<uint32_t> g_textReadCount;
// Told of a text read while g_releaseOnRead is set, so that a release waiting for one can go
// on; may be null.
extern std::atomic<void (*)()> g_textReadNotice;
// Set while a text event waits for the host's read: the next read sends one notice, not one
// per read.
extern std::atomic<bool> g_releaseOnRead;
// The OutboxProof that holds for the host window (set when the transport opens).
extern std::atomic<int32_t> g_outboxProof;

// Prepares an outbox for a device's decode buffer. Without notify, events go out at once.
void OutboxBind(EventOutbox* outbox, LbDecodeBuffer* buffer,
                bool (*notify)(void* owner, uint32_t marker), void* owner);

// Adds an event, and posts what may go out now; never waits for the host. text is null for an
// event without text. When the outbox is full its oldest entry is posted at once, ahead of the
// host, so that nothing is lost and the order stays; only the text the host reads for the
// event in its hands may then already be a later one.
void OutboxAppend(EventOutbox* outbox, int32_t code, intptr_t value, const DecodedText* text,
                  int32_t textKind);

// On the watch window's thread, after a marker came back (marker), a text read or the wait's
// timer (marker 0): posts what may go out now. True when entries still wait for a text read
// or for the wait to run out, so that the caller keeps a timer running.
bool OutboxRelease(EventOutbox* outbox, uint32_t marker);

// Posts everything held at once and keeps posting at once from then on; for a teardown.
void OutboxFlush(EventOutbox* outbox);

#endif  // LINEBOX_DECODE_EVENT_OUTBOX_H
