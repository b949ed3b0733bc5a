// SPDX-License-Identifier: MIT
// Where the decoder's events go: one sink for the whole library, given when it starts, before
// any device is decoded. The library's own (transport/device_events.h) queues each device's
// events in its outbox, which posts them to the host window; until a start gives one, the
// decoder posts each event to the host window at once (kHostWindowSink), as the offline
// decoder does.
#ifndef LINEBOX_DECODE_DECODE_SINK_H
#define LINEBOX_DECODE_DECODE_SINK_H

#include <cstdint>

#include "decode/caller_data.h"
#include "decode/decode_target.h"
#include "decode/event_outbox.h"

struct DecodeSink {
    // An event of the device target decodes for.
    void (*event)(const DecodeTarget* target, int32_t code, intptr_t value);
    // An event whose text goes into the device's decode buffer just before the host gets the
    // event; its value is the text's length. code kOutboxStoreOnly: the text only, no event.
    // textKind 1 clears the name text too, 2 leaves it.
    void (*textEvent)(const DecodeTarget* target, int32_t code, const DecodedText& text,
                      int32_t textKind);
    // ReceiveCallback's way to a device of the sink's owner, resolved once, so that its events
    // keep their order with those its reader decodes; ReceiveCallback's result. Null:
    // ReceiveCallback reads through the driver table.
    int (*decodeIndex)(int index);
    // A host read a text while an event waited for that (g_releaseOnRead); may be null.
    void (*textRead)();
};

// Each event to the host window at once, its text stored first.
extern const DecodeSink kHostWindowSink;

// The first two entries of a sink that queues in the device's outbox.
void QueueOutboxEvent(const DecodeTarget* target, int32_t code, intptr_t value);
void QueueOutboxTextEvent(const DecodeTarget* target, int32_t code, const DecodedText& text,
                          int32_t textKind);

// Gives the sink; it stays until the next call. Before any device is decoded.
void SetDecodeSink(const DecodeSink* sink);
const DecodeSink* CurrentDecodeSink();

#endif  // LINEBOX_DECODE_DECODE_SINK_H
