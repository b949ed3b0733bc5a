#include "decode/decode_target.h"

#include "api/library_state.h"
#include "decode/event_outbox.h"

std::atomic<int (*)(int index)> g_indexDecoder{nullptr};

void EmitEvent(const DecodeTarget* target, int code, intptr_t value) {
    if (target->outbox != nullptr) {
        OutboxAppend(target->outbox, code, value, nullptr, 0);
        return;
    }
    PostHostEvent(code, value);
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
        PostHostEvent(code, text.length);
    }
}
