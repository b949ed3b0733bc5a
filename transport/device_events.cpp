#include "transport/device_events.h"

#include "decode/decode_target.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"
#include "transport/device_records.h"
#include "transport/report_routines.h"

namespace {

// The decoder calls host code (the receive-trace callback), which may call back into the
// library on this thread, or pump its messages.
thread_local int t_decodeDepth = 0;

int Decode(const DecodeTarget& target) {
    ++t_decodeDepth;
    int result = DecodeQueued(&target);
    --t_decodeDepth;
    return result;
}

bool PostToWatchWindow(uint32_t marker) {
    PlatWindow window = g_transport.watchWindow.load();
    return window != nullptr && PlatIsWindow(window) &&
           PlatPostMessage(window, kDeviceEventsMessage, marker, 0) != 0;
}

bool Notify(void*, uint32_t marker) {
    return PostToWatchWindow(marker);
}

void NoticeTextRead() {
    PostToWatchWindow(0);
}

int ReadForDecoder(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    return ReadRecordQueue(static_cast<DeviceRecord*>(target->device), target->index, bytes,
                           capacity, false);
}

// A host calling ReceiveCallback gets the decoder's usual wait of one poll step.
int ReadForHostCall(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    return ReadRecordQueue(static_cast<DeviceRecord*>(target->device), target->index, bytes,
                           capacity, true);
}

int DecodeDeviceIndex(int index) {
    DeviceRecordRef record(index);
    if (!record || record->decodeBuffer == nullptr) {
        return 0;
    }
    const DecodeTarget target = {record->decodeBuffer, &record->outbox, ReadForHostCall,
                                 record.get(), index};
    return Decode(target);
}

}  // namespace

void BindDeviceEvents(DeviceRecord* record) {
    OutboxBind(&record->outbox, record->decodeBuffer, Notify, record);
}

bool DecodesByRecord() {
    return g_transport.receiveCallback.load() == ReceiveCallback;
}

void DecodeDevice(DeviceRecord* record) {
    if (record->decodeBuffer == nullptr) {
        return;
    }
    const DecodeTarget target = {record->decodeBuffer, &record->outbox, ReadForDecoder, record,
                                 kIndexOfRecord};
    Decode(target);
}

void DecodeModel3Devices() {
    // Woken inside a decode of this thread (a host callback that pumps messages): the running
    // decode takes the bytes queued meanwhile with its next read. A second decode here would
    // post the later frames ahead of the earlier one.
    if (t_decodeDepth > 0) {
        return;
    }
    // As on the reader threads, no lock is held while the decoder runs host code: a reference
    // keeps each record alive, and a teardown waits for it.
    for (DeviceRecord* walk = AcquireNextListedRecord(nullptr); walk != nullptr;) {
        if (walk->profile.readRoutine == ReadRoutineModel3 &&
            GetQunueUsed(walk->receiveQueue) > 0) {
            DecodeDevice(walk);
        }
        DeviceRecord* next = AcquireNextListedRecord(walk);
        ReleaseDeviceRecord(walk);
        walk = next;
    }
}

void ReleaseDeviceEvents(uintptr_t marker) {
    PlatWindow window = g_transport.watchWindow.load();
    bool waiting = false;
    // By references, as the decode: this may run inside a host callback that pumps messages
    // while a teardown on another thread waits for that decode's reference.
    for (DeviceRecord* walk = AcquireNextListedRecord(nullptr); walk != nullptr;) {
        waiting = OutboxRelease(&walk->outbox, static_cast<uint32_t>(marker)) || waiting;
        DeviceRecord* next = AcquireNextListedRecord(walk);
        ReleaseDeviceRecord(walk);
        walk = next;
    }
    if (window == nullptr) {
        return;
    }
    if (waiting) {
        // The host's next text read, or this timer, goes on with the release.
        PlatSetTimer(window, kDeviceEventsTimerId, kOutboxReadWaitMs);
    } else {
        PlatKillTimer(window, kDeviceEventsTimerId);
    }
}

void FlushDeviceEvents(DeviceRecord* record) {
    OutboxFlush(&record->outbox);
}

bool InsideDeviceDecode() {
    return t_decodeDepth > 0;
}

void StartDeviceDecoding(PlatWindow hostWindow) {
    // Called on the thread that will own the watch window.
    g_outboxProof.store(PlatIsWindowOwner(hostWindow) ? kOutboxProofMarker : kOutboxProofRead);
    g_indexDecoder.store(DecodeDeviceIndex);
    g_textReadNotice.store(NoticeTextRead);
}

void StopDeviceDecoding() {
    g_indexDecoder.store(nullptr);
    g_textReadNotice.store(nullptr);
}
