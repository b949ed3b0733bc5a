// SPDX-License-Identifier: MIT
#include "decode/decode_target.h"

#include "base/host_window.h"
#include "decode/event_outbox.h"

std::atomic<int (*)(int index)> g_indexDecoder{nullptr};

void EmitEvent(const DecodeTarget* target, int code, intptr_t value) {
    if (target->outbox != nullptr) {
        OutboxAppend(target->outbox, code, value, nullptr, 0);
        return;
    }
    PostToHostWindow(code, value);
}

void EmitTextEvent(const DecodeTarget* target, int code, const DecodedText& text,
                   int32_t textKind) {
    if (target->outbox != nullptr) {
        OutboxAppend(target->outbox, code, code == kOutboxStoreOnly ? 0 : text.length, &text,
                     textKind);
        return;
    }
    StoreDecodedText(target->buffer, text, textKind == 1);
    if (code != kOutboxStoreOnly) {
        PostToHostWindow(code, text.length);
    }
}
