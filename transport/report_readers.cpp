// SPDX-License-Identifier: MIT
// The one read loop: a reader thread per open device reads its input reports with overlapped
// reads and hands each to its model's driver, which unpacks it into the decoder or the receive
// queue.
#include <cstdint>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_events.h"
#include "transport/device_records.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"
#include "transport/transport_state.h"

namespace {

// A read that delivered nothing is retried after this pause, so a device that keeps failing
// its reads at once cannot keep a processor busy.
constexpr uint32_t kEmptyReadPauseMs = 100;

// The end trace of a reader that has no driver to read by.
const char kEndTraceWithoutDriver[] = ">>>>>> Usb Read Thead (m99) End!";

// The library's own decoder gets the record itself: a slot number would have to be looked up
// again, and a device without a slot has none. A callback of the host's gets the number.
void WakeDecoder(DeviceRecord* record) {
    if (DecodesByRecord()) {
        DecodeDevice(record);
        return;
    }
    LbReceiveCallback callback = g_transport.receiveCallback.load();
    if (callback != nullptr) {
        callback(FindDeviceSlot(record, false));
    }
}

// How soon a reader holding spilled bytes looks again for room in its receive queue.
constexpr uint32_t kSpillRetryMs = 5;

bool SpillsWhenFull(const DeviceRecord* record) {
    return DecodeThreadOf(record) == DecodeThread::kWatchWindow;
}

}  // namespace

// Moves spilled bytes into the receive queue as far as it has room; true when any moved.
bool MoveSpill(DeviceRecord* record) {
    bool moved = false;
    unsigned char part[256];
    while (record->receiveSpill.size > 0) {
        size_t peeked = ChunkQueuePeek(&record->receiveSpill, part, sizeof part);
        int stored = PostToQunue(record->receiveQueue, part, static_cast<int>(peeked));
        if (stored <= 0) {
            break;
        }
        ChunkQueueDrop(&record->receiveSpill, static_cast<size_t>(stored));
        moved = true;
        if (static_cast<size_t>(stored) < peeked) {
            break;
        }
    }
    return moved;
}

void QueueBytes(DeviceRecord* record, const unsigned char* bytes, uint32_t count) {
    // A model-3 box is decoded on the watch window's thread, which the host may keep from
    // pumping for a while: what does not fit the queue waits in the spill, in order, up to
    // its limit. The other models are decoded right here, so their queue never fills; there
    // a full queue keeps what fits, and the decoder catches up from there.
    if (SpillsWhenFull(record)) {
        MoveSpill(record);
    }
    if (record->receiveSpill.size == 0) {
        int stored = PostToQunue(record->receiveQueue, bytes, static_cast<int>(count));
        bytes += stored;
        count -= static_cast<uint32_t>(stored);
    }
    if (count == 0 || !SpillsWhenFull(record)) {
        return;
    }
    if (ChunkQueuePush(&record->receiveSpill, bytes, count)) {
        if (record->spillDropping) {
            record->spillDropping = false;
            TraceLog("---- %u received bytes dropped while the host did not take them\n",
                     static_cast<unsigned>(record->spillDropped));
            record->spillDropped = 0;
        }
        return;
    }
    if (!record->spillDropping) {
        record->spillDropping = true;
        TraceLog("---- received bytes held for the host past %u KiB: dropping\n",
                 static_cast<unsigned>(kReceiveSpillLimit / 1024));
    }
    record->spillDropped += count;
}

// Tells the watch window that a box decoded there has bytes queued. The library's own decoder
// takes everything queued at each wake-up, so one wake-up on its way is enough: a host that
// does not pump then finds one message per box in its queue, not one per report.
void WakeWatchWindowDecoder(DeviceRecord* record) {
    PlatWindow window = g_transport.watchWindow.load();
    if (window == nullptr || !PlatIsWindow(window)) {
        return;
    }
    const bool coalesce = DecodesByRecord();
    if (coalesce && record->decodeWakePending.exchange(true)) {
        return;
    }
    if (PlatPostMessage(window, kModel3DataMessage,
                        static_cast<uintptr_t>(FindDeviceSlot(record, false)), 3) == 0 &&
        coalesce) {
        record->decodeWakePending.store(false);
    }
}

// The library's decoder takes a report's bytes as they come, on this thread; bytes still
// queued from before (the host read them itself until now) go first. A host that reads the
// bytes itself finds them in the queue.
void HandOver(DeviceRecord* record, const unsigned char* bytes, uint32_t count) {
    if (DecodesByRecord() && GetQunueUsed(record->receiveQueue) == 0) {
        DecodeReport(record, bytes, count);
        return;
    }
    QueueBytes(record, bytes, count);
    WakeDecoder(record);
}

namespace {

// The reader's wait set holds its stop events after the read's completion; asking the set
// costs no look-up of each handle after every report.
bool StopRequested(PlatWaitSet waitSet, PlatHandle transportStop, PlatHandle deviceStop) {
    if (waitSet != nullptr) {
        return PlatWaitSetAnySet(waitSet, 1);
    }
    return PlatEventIsSet(transportStop) || PlatEventIsSet(deviceStop);
}

// Waits out the pause after an empty read; true when a stop event ended the pause.
bool PauseAfterEmptyRead(const PlatHandle* stopSet, int stopCount) {
    if (stopCount == 0) {
        PlatSleep(kEmptyReadPauseMs);
        return false;
    }
    return PlatWaitAny(stopSet, stopCount, kEmptyReadPauseMs) >= 0;
}

// A profile without a driver, or with reports longer than the buffer, has nothing to read by:
// its reader ends at once.
bool CanRead(const DeviceProfile& profile) {
    return profile.driver != nullptr && profile.driver->handleReport != nullptr &&
           profile.inputReportSize > 0 && profile.inputReportSize <= kLargestReportSize;
}

}  // namespace

int RunReportReader(DeviceRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    MarkReaderThread(record);
    record->readerState.store(ReaderState::kRunning);
    if (!CanRead(record->profile)) {
        record->readerState.store(ReaderState::kEnded);
        TraceLog("%s", kEndTraceWithoutDriver);
        return 0;
    }
    const ModelDriver& model = *record->profile.driver;
    ReaderMemory memory = {PlatTickCount(), 0, -1};
    const uint32_t reportSize = record->profile.inputReportSize;

    PlatHandle transportStop = g_transport.stopEvent.load();
    PlatHandle deviceStop = record->deviceStopEvent;
    PlatHandle fullSet[3];
    int fullCount = 0;
    fullSet[fullCount++] = PlatTransferEvent(record->readCompletion);
    PlatHandle* stopSet = fullSet + fullCount;
    if (transportStop != nullptr) {
        fullSet[fullCount++] = transportStop;
    }
    if (deviceStop != nullptr) {
        fullSet[fullCount++] = deviceStop;
    }
    int stopCount = static_cast<int>(fullSet + fullCount - stopSet);
    // Made once: the reader waits on the same handles for every report.
    PlatWaitSet waitSet = PlatCreateWaitSet(fullSet, fullCount);

    unsigned char report[kLargestReportSize] = {};
    for (;;) {
        if (model.beforeRead != nullptr) {
            model.beforeRead(&memory, report, reportSize);
        }
        uint32_t count = 0;
        // A stale code of an earlier call must not read as a vanished device below.
        PlatSetLastError(PLAT_ERROR_SUCCESS);
        int started =
            PlatStartRead(record->readHandle, record->readCompletion, report, reportSize, &count);
        if (started == PLAT_IO_PENDING) {
            int signalled;
            for (;;) {
                // Spilled bytes are moved on as the decoder makes room, and events the host's
                // full queue refused are posted again, report or not.
                const bool retry = record->outbox != nullptr && OutboxRetryOwed(record->outbox);
                uint32_t waitMs = record->receiveSpill.size > 0 ? kSpillRetryMs
                                  : retry                       ? kRefusedPostRetryMs
                                                                : PLAT_INFINITE;
                signalled = waitSet != nullptr ? PlatWaitSetWait(waitSet, waitMs)
                                               : PlatWaitAny(fullSet, fullCount, waitMs);
                if (signalled != PLAT_WAIT_TIMEOUT || waitMs == PLAT_INFINITE) {
                    break;
                }
                if (MoveSpill(record)) {
                    WakeWatchWindowDecoder(record);
                }
                if (retry) {
                    OutboxRelease(record->outbox, 0);
                }
            }
            if (signalled != 0) {
                break;
            }
            if (!PlatFinishTransfer(record->readHandle, record->readCompletion, &count) ||
                PlatGetLastError() == PLAT_ERROR_DEVICE_NOT_CONNECTED) {
                break;
            }
        } else if (started != PLAT_IO_DONE) {
            count = 0;
        }
        if (count > reportSize) {
            count = reportSize;
        }
        if (model.afterRead != nullptr) {
            model.afterRead(&memory);
        }
        if (StopRequested(waitSet, transportStop, deviceStop)) {
            break;
        }
        if (count == 0) {
            RequestDeviceRescan();
            if (PauseAfterEmptyRead(stopSet, stopCount)) {
                break;
            }
            continue;
        }
        model.handleReport(record, &memory, report, count);
    }

    PlatCancelTransfers(record->readHandle, record->readCompletion);
    PlatDestroyWaitSet(waitSet);
    // The record may be freed as soon as the state reads kEnded: nothing of it is touched after.
    const char* endTrace = model.readerEndTrace;
    record->readerState.store(ReaderState::kEnded);
    TraceLog("%s", endTrace);
    return 0;
}
