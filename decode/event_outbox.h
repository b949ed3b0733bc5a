// SPDX-License-Identifier: MIT
// A device's events on their way to the host. Text-bearing events (caller ID, uploads, device
// information) carry their text with them; the releasing thread writes each text into the
// device's decode buffer just before it posts the event, and posts nothing more of the device
// until the host has handled that event, so a host that reads the text in its handler gets
// that event's text however many frames followed it. Events without text wait behind a text
// event in the same queue, so the device's events reach the host in the order of its frames.
//
// While the host does not take its events (a modal dialog, a debugger, a slow handler), they
// wait here, in chunks that grow as needed up to kOutboxHeldLimit per device (and
// kHeldMemoryLimit for the whole library); an event past that is dropped and counted, and the
// trace says so. The host's queue holds at most kOutboxBatch events of a device at a time, so
// one box's burst neither fills the host's message queue nor keeps other boxes' events waiting
// behind it.
//
// An outbox outlives its box: when the box goes (or the transport closes), what it holds is
// still handed to the host, one text event at a time, each text readable through
// OutboxCopyGoneText in the event's handler; the events of boxes still open wait until the
// gone boxes' events are out, so that an event 2 and a later event 1 keep their order.
#ifndef LINEBOX_DECODE_EVENT_OUTBOX_H
#define LINEBOX_DECODE_EVENT_OUTBOX_H

#include <atomic>
#include <cstdint>

#include "base/spin_lock.h"
#include "decode/caller_data.h"
#include "decode/held_chunks.h"
#include "linebox.h"

// Events a device may hold for the host: at least 60 s of uploads at the fastest a box can
// send (one report per USB frame), over 65,000 number uploads.
constexpr size_t kOutboxHeldLimit = 2 * 1024 * 1024;
// Events of one device in the host's queue at a time; a text event ends a batch.
constexpr int kOutboxBatch = 4;
// Code of an entry that only stores its text (a clearing frame) and posts nothing.
constexpr int32_t kOutboxStoreOnly = -1;
// Entry flag: posted only to a window IsWindow accepts (event 1).
constexpr uint8_t kOutboxLiveWindowOnly = 0x01;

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

enum OutboxPostResult {
    kOutboxPosted,
    kOutboxRefused,   // the window is there but its queue took nothing: try again later
    kOutboxNoTarget,  // no window to post to
};

struct EventOutbox;

// Where an outbox's messages go; the transport fills it in.
struct OutboxPorts {
    // One event to the outbox's host window; liveOnly: only to a window IsWindow accepts.
    OutboxPostResult (*postEvent)(const EventOutbox* outbox, int32_t code, intptr_t value,
                                  bool liveOnly);
    // A marker to the releasing window, or with marker 0 a request for a release.
    OutboxPostResult (*postMarker)(const EventOutbox* outbox, uint32_t marker);
};

struct EventOutbox {
    SpinLock lock;
    ChunkQueue held;  // entries not posted yet
    uint32_t count;
    uint32_t awaited;        // marker of the batch in the host's hands; 0 none
    uint32_t awaitedSince;   // tick of its post
    uint32_t readsAtPost;    // g_textReadCount at its post
    int32_t proof;           // OutboxProof of its post
    bool markerOwed;         // the batch is out, its marker could not be posted yet
    bool releaseAsked;       // a release is on its way to the watch window's thread
    bool closed;             // nobody left to release: events go out at once
    std::atomic<bool> gone;  // the box has gone; buffer is null
    bool countedHolding;     // counted in the gone outboxes that hold events
    bool dropping;           // past the limit; the trace has said so
    bool textInHand;         // the batch in the host's hands ends with a text event
    // The host's queue refused a post: a release must be tried again. Written under the lock,
    // read without it.
    std::atomic<bool> retryOwed;
    DecodedText inHandText;  // its text
    EventOutbox* nextInHand;
    uint32_t droppedEvents;  // events lost past the limit
    uint32_t droppedReported;
    LbDecodeBuffer* buffer;
    const OutboxPorts* ports;  // null: events go out at once to the host window
    void* hostWindow;
    void* releaseWindow;
};

// Counts the host's text reads (ReadCallId, ReadCIDName).
extern std::atomic<uint32_t> g_textReadCount;
// Set while a text event waits for the host's read: the next read tells the decode sink once
// (its textRead), not once per read, so that the release can go on.
extern std::atomic<bool> g_releaseOnRead;
// The OutboxProof that holds for the host window (set when the transport opens).
extern std::atomic<int32_t> g_outboxProof;

// Prepares an outbox for a device's decode buffer.
void OutboxBind(EventOutbox* outbox, LbDecodeBuffer* buffer, const OutboxPorts* ports,
                void* hostWindow, void* releaseWindow);
// Frees what it holds; it must be idle, or flushed or discarded first.
void OutboxFree(EventOutbox* outbox);

// Adds an event, and posts what may go out now; never waits for the host. text is null for an
// event without text. Past the limit the event is dropped and counted. True when a release
// must be tried again later (the host's queue refused a post).
bool OutboxAppend(EventOutbox* outbox, int32_t code, intptr_t value, const DecodedText* text,
                  int32_t textKind, uint8_t flags = 0);

// After a marker came back (marker), a text read or the wait's timer (marker 0): posts what
// may go out now. True when entries still wait for a text read, for the wait to run out or for
// room in the host's queue, so that the caller keeps a timer running.
bool OutboxRelease(EventOutbox* outbox, uint32_t marker);

// True while the host's queue refused a post of the outbox and nothing has been posted since:
// whoever released last (a reader thread) tries again a little later.
bool OutboxRetryOwed(EventOutbox* outbox);

// Posts everything held at once and keeps posting at once from then on: nobody is left to
// release it.
void OutboxFlush(EventOutbox* outbox);
// Drops everything held (the library is unloaded: nobody could read a text); the count.
uint32_t OutboxDiscard(EventOutbox* outbox);

// The box has gone: the outbox stops writing its decode buffer and goes on handing out what
// it holds; the events of boxes still open wait until that is out.
void OutboxMarkGone(EventOutbox* outbox);
// Nothing held and nothing in the host's hands.
bool OutboxIdle(EventOutbox* outbox);
// True while a gone box's outbox still holds events.
bool GoneOutboxesHold();

// When the text event the host is handling (the oldest in its hands) is one of a box that has
// gone, copies its text into out (LB_TEXT_CAPACITY bytes) and gives its length; false
// otherwise.
bool OutboxCopyGoneText(unsigned char* out, int* length);

#endif  // LINEBOX_DECODE_EVENT_OUTBOX_H
