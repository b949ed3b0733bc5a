// SPDX-License-Identifier: MIT
#include "decode/decode_sink.h"

#include <atomic>

#include "base/host_window.h"

namespace {

void PostEventAtOnce(const DecodeTarget*, int32_t code, intptr_t value) {
    PostToHostWindow(code, value);
}

void PostTextEventAtOnce(const DecodeTarget* target, int32_t code, const DecodedText& text,
                         int32_t textKind) {
    StoreDecodedText(target->buffer, text, textKind == 1);
    if (code != kOutboxStoreOnly) {
        PostToHostWindow(code, text.length);
    }
}

// The one sink of the library.
std::atomic<const DecodeSink*> g_decodeSink{&kHostWindowSink};

}  // namespace

const DecodeSink kHostWindowSink = {PostEventAtOnce, PostTextEventAtOnce, nullptr, nullptr};

void QueueOutboxEvent(const DecodeTarget* target, int32_t code, intptr_t value) {
    OutboxAppend(target->outbox, code, value, nullptr, 0);
}

void QueueOutboxTextEvent(const DecodeTarget* target, int32_t code, const DecodedText& text,
                          int32_t textKind) {
    OutboxAppend(target->outbox, code, code == kOutboxStoreOnly ? 0 : text.length, &text, textKind);
}

void SetDecodeSink(const DecodeSink* sink) {
    g_decodeSink.store(sink != nullptr ? sink : &kHostWindowSink, std::memory_order_release);
}

const DecodeSink* CurrentDecodeSink() {
    return g_decodeSink.load(std::memory_order_acquire);
}
