// SPDX-License-Identifier: MIT
#include "transport/device_events.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/host_window.h"
#include "decode/decode_sink.h"
#include "decode/decode_target.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_records.h"
#include "transport/models/model_driver.h"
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

OutboxPostResult PostResult(PlatWindow window, int posted) {
    if (posted != 0) {
        return kOutboxPosted;
    }
    // A window that is still there refused for want of room in its queue.
    return window != nullptr && PlatIsWindow(window) ? kOutboxRefused : kOutboxNoTarget;
}

OutboxPostResult PostEventToHost(const EventOutbox* outbox, int32_t code, intptr_t value,
                                 bool liveOnly) {
    PlatWindow window = outbox->hostWindow;
    if (window == nullptr || (liveOnly && !PlatIsWindow(window))) {
        return kOutboxNoTarget;
    }
    return PostResult(window, PlatPostMessage(window, LINEBOX_EVENT_MESSAGE,
                                              static_cast<uintptr_t>(code), value));
}

// A window that is gone refuses the post, and PostResult then tells it from a full queue.
OutboxPostResult PostMarkerToWatchWindow(const EventOutbox* outbox, uint32_t marker) {
    PlatWindow window = outbox->releaseWindow;
    if (window == nullptr) {
        return kOutboxNoTarget;
    }
    return PostResult(window, PlatPostMessage(window, kDeviceEventsMessage, marker, 0));
}

const OutboxPorts kDevicePorts = {PostEventToHost, PostMarkerToWatchWindow};

void NoticeTextRead() {
    PlatWindow window = g_transport.watchWindow.load();
    if (window != nullptr && PlatIsWindow(window)) {
        PlatPostMessage(window, kDeviceEventsMessage, 0, 0);
    }
}

// The outboxes of boxes that have gone, until the host has taken what they hold. Changed and
// walked under the lock, which is held while they post (never while waiting).
//
// A model-3 box closed with bytes still undecoded keeps its record here (undecoded) until
// FinishClosedDevices has decoded them; its event 2, and an event 1 of a box opened on its
// path meanwhile (insertedSlot), follow its last events.
struct GoneOutbox {
    EventOutbox* outbox;
    char* path;
    GoneOutbox* next;
    DeviceRecord* undecoded;
    bool decoding;
    int insertedSlot;
};

constexpr int kNoInsertedSlot = -1;

SpinLock g_goneLock;
GoneOutbox* g_gone LB_GUARDED_BY(g_goneLock) = nullptr;

void FreeOutbox(EventOutbox* outbox) {
    OutboxFree(outbox);
    delete outbox;
}

void FreeGone(GoneOutbox* gone) {
    FreeOutbox(gone->outbox);
    std::free(gone->path);
    delete gone;
}

char* CopyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(length));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return copy;
}

int ReadForDecoder(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    return ReadRecordQueue(static_cast<DeviceRecord*>(target->device), target->index, bytes,
                           capacity, false);
}

// One report's bytes, handed to the decoder as the queue would hand them.
struct ReportBytes {
    DeviceRecord* record;
    const unsigned char* bytes;
    int count;
};

int ReadReportBytes(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    auto* report = static_cast<ReportBytes*>(target->device);
    int taken = report->count < capacity ? report->count : capacity;
    if (taken <= 0) {
        return 0;
    }
    std::memcpy(bytes, report->bytes, static_cast<size_t>(taken));
    report->bytes += taken;
    report->count -= taken;
    TraceHandedOut(report->record, kIndexOfRecord, bytes, taken);
    return taken;
}

// A host calling ReceiveCallback gets the decoder's usual wait of one poll step.
int ReadForHostCall(const DecodeTarget* target, unsigned char* bytes, int capacity) {
    return ReadRecordQueue(static_cast<DeviceRecord*>(target->device), target->index, bytes,
                           capacity, true);
}

int DecodeDeviceIndex(int index) {
    DeviceRecordRef record(index);
    if (!record || record->decodeBuffer == nullptr || record->outbox == nullptr) {
        return 0;
    }
    const DecodeTarget target = {record->decodeBuffer, record->outbox, ReadForHostCall,
                                 record.get(), index};
    return Decode(target);
}

void AppendGone(GoneOutbox* gone) LB_REQUIRES(g_goneLock) {
    GoneOutbox** link = &g_gone;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = gone;
}

bool SpillHoldsBytes(const DeviceRecord* record) {
    return record->receiveSpill.size > 0;
}

// A model-3 box's bytes read but not decoded yet (the host did not pump) are its last events.
// They are decoded once the device management is let go: the decoder runs host code.
bool HoldsUndecodedBytes(const DeviceRecord* record) {
    return DecodeThreadOf(record) == DecodeThread::kWatchWindow && DecodesByRecord() &&
           !InsideDeviceDecode() && record->outbox != nullptr && record->decodeBuffer != nullptr &&
           (GetQunueUsed(record->receiveQueue) > 0 || SpillHoldsBytes(record));
}

// The reader has ended, so nothing else adds to the queue now.
void DecodeLastBytes(DeviceRecord* record) {
    do {
        DecodeDevice(record);
    } while (MoveSpill(record));
}

// A kept box's last events are in: its event 2 and an event 1 on its path follow, and the
// outbox goes on as any gone box's.
void EndGoneOutbox(GoneOutbox* gone, const DeviceRecord* record) LB_REQUIRES(g_goneLock) {
    EventOutbox* outbox = gone->outbox;
    if (record->removalEvent) {
        OutboxAppend(outbox, LB_EVT_DEVICE_REMOVED, record->removalSlot, nullptr, 0);
    }
    if (gone->insertedSlot != kNoInsertedSlot) {
        OutboxAppend(outbox, LB_EVT_DEVICE_INSERTED, gone->insertedSlot, nullptr, 0,
                     kOutboxLiveWindowOnly);
    }
    OutboxMarkGone(outbox);
    OutboxRelease(outbox, 0);
}

}  // namespace

bool BindDeviceEvents(DeviceRecord* record) {
    record->outbox = new (std::nothrow) EventOutbox{};
    if (record->outbox == nullptr) {
        return false;
    }
    OutboxBind(record->outbox, record->decodeBuffer, &kDevicePorts,
               g_hostWindow.load(std::memory_order_acquire), g_transport.watchWindow.load());
    return true;
}

bool RetireDeviceEvents(DeviceRecord* record) {
    if (HoldsUndecodedBytes(record)) {
        auto* gone = new (std::nothrow) GoneOutbox{
            record->outbox, CopyText(record->devicePath), nullptr, record, false, kNoInsertedSlot};
        if (gone != nullptr) {
            SpinLockHold hold(g_goneLock);
            AppendGone(gone);
            return true;
        }
        // Without memory to keep it for later, decoded here: late rather than lost.
        DecodeLastBytes(record);
    }
    EventOutbox* outbox = record->outbox;
    record->outbox = nullptr;
    if (outbox == nullptr) {
        if (record->removalEvent) {
            PostToHostWindow(LB_EVT_DEVICE_REMOVED, record->removalSlot);
        }
        return false;
    }
    if (record->removalEvent) {
        OutboxAppend(outbox, LB_EVT_DEVICE_REMOVED, record->removalSlot, nullptr, 0);
    }
    OutboxMarkGone(outbox);
    auto* gone = new (std::nothrow)
        GoneOutbox{outbox, CopyText(record->devicePath), nullptr, nullptr, false, kNoInsertedSlot};
    if (gone == nullptr) {
        OutboxFlush(outbox);
        FreeOutbox(outbox);
        return false;
    }
    SpinLockHold hold(g_goneLock);
    // Held back while it was open and other gone boxes held events; now it goes on by itself.
    OutboxRelease(outbox, 0);
    if (OutboxIdle(outbox)) {
        FreeGone(gone);
        return false;
    }
    AppendGone(gone);
    return false;
}

void FinishClosedDevices() {
    for (;;) {
        DeviceRecord* record = nullptr;
        {
            SpinLockHold hold(g_goneLock);
            for (GoneOutbox* gone = g_gone; gone != nullptr && record == nullptr;
                 gone = gone->next) {
                if (gone->undecoded != nullptr && !gone->decoding) {
                    gone->decoding = true;
                    record = gone->undecoded;
                }
            }
        }
        if (record == nullptr) {
            return;
        }
        DecodeLastBytes(record);
        {
            SpinLockHold hold(g_goneLock);
            for (GoneOutbox** link = &g_gone; *link != nullptr; link = &(*link)->next) {
                GoneOutbox* gone = *link;
                if (gone->undecoded != record) {
                    continue;
                }
                gone->undecoded = nullptr;
                EndGoneOutbox(gone, record);
                if (OutboxIdle(gone->outbox)) {
                    *link = gone->next;
                    FreeGone(gone);
                }
                break;
            }
        }
        record->outbox = nullptr;
        FreeDeviceRecord(record);
    }
}

bool DecodesByRecord() {
    return g_transport.receiveMode.load() == ReceiveMode::kLibraryDecodes;
}

void DecodeDevice(DeviceRecord* record) {
    if (record->decodeBuffer == nullptr || record->outbox == nullptr) {
        return;
    }
    const DecodeTarget target = {record->decodeBuffer, record->outbox, ReadForDecoder, record,
                                 kIndexOfRecord};
    Decode(target);
}

void DecodeReport(DeviceRecord* record, const unsigned char* bytes, uint32_t count) {
    if (count == 0 || record->decodeBuffer == nullptr || record->outbox == nullptr) {
        return;
    }
    ReportBytes report = {record, bytes, static_cast<int>(count)};
    const DecodeTarget target = {record->decodeBuffer, record->outbox, ReadReportBytes, &report,
                                 kIndexOfRecord};
    Decode(target);
}

void DecodeModel3Devices() {
    // As on the reader threads, no lock is held while the decoder runs host code: a reference
    // keeps each record alive, and a teardown waits for it.
    for (DeviceRecord* walk = AcquireNextListedRecord(nullptr); walk != nullptr;) {
        if (DecodeThreadOf(walk) == DecodeThread::kWatchWindow) {
            // Cleared before the queue is looked at: bytes queued after this look wake again.
            walk->decodeWakePending.store(false);
            // Woken inside a decode of this thread (a host callback that pumps messages): the
            // running decode takes the bytes queued meanwhile with its next read. A second
            // decode here would post the later frames ahead of the earlier one.
            if (t_decodeDepth == 0 && GetQunueUsed(walk->receiveQueue) > 0) {
                DecodeDevice(walk);
            }
        }
        DeviceRecord* next = AcquireNextListedRecord(walk);
        ReleaseDeviceRecord(walk);
        walk = next;
    }
}

void ReleaseDeviceEvents(PlatWindow window, uintptr_t marker) {
    bool waiting = false;
    {
        // Gone boxes first: the events of open boxes wait for theirs.
        SpinLockHold hold(g_goneLock);
        for (GoneOutbox** link = &g_gone; *link != nullptr;) {
            GoneOutbox* gone = *link;
            waiting = OutboxRelease(gone->outbox, static_cast<uint32_t>(marker)) || waiting;
            if (gone->undecoded == nullptr && OutboxIdle(gone->outbox)) {
                *link = gone->next;
                FreeGone(gone);
            } else {
                link = &gone->next;
            }
        }
    }
    // By references, as the decode: this may run inside a host callback that pumps messages
    // while a teardown on another thread waits for that decode's reference.
    for (DeviceRecord* walk = AcquireNextListedRecord(nullptr); walk != nullptr;) {
        if (walk->outbox != nullptr) {
            waiting = OutboxRelease(walk->outbox, static_cast<uint32_t>(marker)) || waiting;
        }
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

void AnnounceDevice(int slot) {
    PlatDebugOutput("---- Device Attach!\n");
    DeviceRecord* record = nullptr;
    {
        SpinLockHold hold(g_deviceLookupLock);
        record = slot > 0 ? FindDeviceRecordLocked(slot) : nullptr;
        if (record == nullptr) {
            // Opened without a slot: the record just appended.
            for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
                 walk = walk->next.load()) {
                record = walk;
            }
        }
    }
    if (record != nullptr && record->devicePath != nullptr) {
        // A box that was on this path still has events on their way, its event 2 last: this
        // event 1 follows them.
        SpinLockHold hold(g_goneLock);
        GoneOutbox* latest = nullptr;
        for (GoneOutbox* gone = g_gone; gone != nullptr; gone = gone->next) {
            if (gone->path != nullptr && std::strcmp(gone->path, record->devicePath) == 0) {
                latest = gone;
            }
        }
        if (latest != nullptr && latest->undecoded != nullptr) {
            latest->insertedSlot = slot;
            return;
        }
        if (latest != nullptr && !OutboxIdle(latest->outbox)) {
            OutboxAppend(latest->outbox, LB_EVT_DEVICE_INSERTED, slot, nullptr, 0,
                         kOutboxLiveWindowOnly);
            return;
        }
    }
    PostToLiveHostWindow(LB_EVT_DEVICE_INSERTED, slot);
}

bool WindowHandsOverEvents(PlatWindow window) {
    SpinLockHold hold(g_goneLock);
    for (GoneOutbox* gone = g_gone; gone != nullptr; gone = gone->next) {
        if (gone->outbox->releaseWindow == window) {
            return true;
        }
    }
    return false;
}

void DiscardUndeliveredEvents() {
    uint32_t dropped = 0;
    GoneOutbox* undecoded = nullptr;
    {
        SpinLockHold hold(g_goneLock);
        for (GoneOutbox** link = &g_gone; *link != nullptr;) {
            GoneOutbox* gone = *link;
            if (gone->decoding) {
                link = &gone->next;  // its decode frees it
                continue;
            }
            *link = gone->next;
            dropped += OutboxDiscard(gone->outbox);
            if (gone->undecoded != nullptr) {
                gone->next = undecoded;
                undecoded = gone;
            } else {
                FreeGone(gone);
            }
        }
    }
    while (undecoded != nullptr) {
        GoneOutbox* gone = undecoded;
        undecoded = gone->next;
        gone->undecoded->outbox = nullptr;
        FreeDeviceRecord(gone->undecoded);
        FreeGone(gone);
    }
    if (dropped != 0) {
        TraceLog("---- %u events dropped while the host did not take them\n",
                 static_cast<unsigned>(dropped));
    }
}

bool InsideDeviceDecode() {
    return t_decodeDepth > 0;
}

const DecodeSink kDeviceEventsSink = {QueueOutboxEvent, QueueOutboxTextEvent, DecodeDeviceIndex,
                                      NoticeTextRead};

void StartDeviceDecoding(PlatWindow hostWindow) {
    // Called on the thread that will own the watch window.
    g_outboxProof.store(PlatIsWindowOwner(hostWindow) ? kOutboxProofMarker : kOutboxProofRead);
    // Events of a closed transport whose window went with its thread have nobody to release
    // them: they go out at once (to a host window that is likely gone as well).
    SpinLockHold hold(g_goneLock);
    for (GoneOutbox** link = &g_gone; *link != nullptr;) {
        GoneOutbox* gone = *link;
        if (gone->undecoded == nullptr && !PlatIsWindow(gone->outbox->releaseWindow)) {
            OutboxFlush(gone->outbox);
            *link = gone->next;
            FreeGone(gone);
        } else {
            link = &gone->next;
        }
    }
}
