// SPDX-License-Identifier: MIT
// The read routines, which hand the bytes a reader thread queued to the decoder, and the busy
// wait the writers pace their reports with.
#include "transport/report_routines.h"

#include <cstdint>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_records.h"
#include "transport/report_trace_line.h"
#include "transport/transport_state.h"

namespace {

constexpr uint32_t kModel2PackageLimit = 32;
constexpr uint32_t kModel3ReportBytes = 3;

bool InspectModel2Queue(ByteQueue* queue, uint32_t queued) {
    uint32_t largest = g_transport.largestQueuedSeen.load();
    while (queued > largest &&
           !g_transport.largestQueuedSeen.compare_exchange_weak(largest, queued)) {
    }
    if (queued > kModel2PackageLimit) {
        TraceLog("Package too long, %d (max %d)Bytes\n", static_cast<int>(queued),
                 static_cast<int>(g_transport.largestQueuedSeen.load()));
        PurgeQunue(queue);
        return false;
    }
    return true;
}

bool InspectModel3Queue(ByteQueue*, uint32_t queued) {
    if (queued > kModel3ReportBytes) {
        TraceLog("wrong len %d\n", static_cast<int>(queued));
    }
    return true;
}

// The slot is looked up only for a trace line that is written.
void TraceModel2HandedOut(const DeviceRecord* record, int index, const unsigned char* bytes,
                          int count) {
    if (!TraceEnabled() || count <= 0) {
        return;
    }
    if (index == kIndexOfRecord) {
        index = FindDeviceSlot(const_cast<DeviceRecord*>(record), false);
    }
    ReportTraceLine<256> line("", "\n");
    line.Add("R:[%02X]\t", static_cast<unsigned>(index));
    for (int i = 0; i < count; ++i) {
        line.Add("%02X,", bytes[i]);
    }
    TraceLog("%s", line.Finish());
}

bool Stopping(const DeviceRecord* record) {
    return PlatEventIsSet(record->deviceStopEvent) || PlatEventIsSet(g_transport.stopEvent.load());
}

constexpr int kNothingQueued = -1;

// One look at the record's queue: the bytes handed out, 0 when the reading emptied the queue
// instead, or kNothingQueued.
int TakeQueued(DeviceRecord* record, int index, unsigned char* buffer, int capacity,
               const QueueReading& reading) {
    int queued = GetQunueUsed(record->receiveQueue);
    if (queued <= 0) {
        return kNothingQueued;
    }
    if (reading.inspectQueue != nullptr &&
        !reading.inspectQueue(record->receiveQueue, static_cast<uint32_t>(queued))) {
        return 0;
    }
    int wanted = capacity < queued ? capacity : queued;
    int taken = 0;
    if (buffer != nullptr && wanted > 0) {
        taken = PeekFromQunue(record->receiveQueue, buffer, wanted);
    }
    if (reading.traceHandedOut != nullptr) {
        reading.traceHandedOut(record, index, buffer, taken);
    }
    return taken;
}

// A profile that names no queue reading reads plainly.
const QueueReading& QueueReadingOf(const DeviceRecord* record) {
    const QueueReading* reading = record->profile.queueReading;
    return reading != nullptr ? *reading : kQueueReadingPlain;
}

// Nothing queued: a time-out of 0 or less asks for one look only; any other time-out is
// answered after one poll step, however short the time-out, so that no read outlasts it by
// more than a step and none waits for ever.
int ReadQueued(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    uint32_t pollStepMs = 0;
    {
        // The record is not held across the sleep, so the poll never delays its teardown.
        DeviceRecordRef record(index);
        if (!record) {
            if (timeoutMs > 0) {
                PlatSleep(static_cast<uint32_t>(timeoutMs));
            }
            return 0;
        }
        int taken = TakeQueued(record.get(), index, buffer, capacity, QueueReadingOf(record.get()));
        if (taken != kNothingQueued) {
            return taken;
        }
        // On the record's own reader thread (the decoder reads inside the reader's wake-up),
        // nothing can be queued while this thread sleeps: the poll step would only hold back
        // the next report.
        if (timeoutMs <= 0 || OnReaderThreadOf(record.get())) {
            return 0;
        }
        pollStepMs = record->profile.pollStepMs;
    }
    PlatSleep(pollStepMs);
    return 0;
}

}  // namespace

const QueueReading kQueueReadingPlain = {nullptr, nullptr};
const QueueReading kQueueReadingModel2 = {InspectModel2Queue, TraceModel2HandedOut};
const QueueReading kQueueReadingModel3 = {InspectModel3Queue, nullptr};

// The three routines read alike, by the device's profile; each row names its own so that a
// device's routine still tells its model.
int ReadRoutineModel1And4(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int ReadRoutineModel2(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int ReadRoutineModel3(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int ReadRecordQueue(DeviceRecord* record, int index, unsigned char* buffer, int capacity,
                    bool pollOnce) {
    const QueueReading& reading = QueueReadingOf(record);
    int taken = TakeQueued(record, index, buffer, capacity, reading);
    if (taken != kNothingQueued) {
        return taken;
    }
    if (!pollOnce || OnReaderThreadOf(record) || Stopping(record)) {
        return 0;
    }
    PlatSleep(record->profile.pollStepMs);
    taken = TakeQueued(record, index, buffer, capacity, reading);
    return taken != kNothingQueued ? taken : 0;
}

void BusyWaitMicroseconds(int64_t microseconds) {
    if (microseconds <= 0) {
        return;
    }
    int64_t frequency = PlatPerformanceFrequency();
    int64_t start = PlatPerformanceCounter();
    // Whole seconds and the rest apart, so that the product cannot overflow for any wait a
    // caller could mean.
    constexpr int64_t kMicrosecondsPerSecond = 1000000;
    constexpr int64_t kLongestWait = INT64_C(3600) * kMicrosecondsPerSecond;
    if (microseconds > kLongestWait) {
        microseconds = kLongestWait;
    }
    int64_t counts = (microseconds / kMicrosecondsPerSecond) * frequency +
                     (microseconds % kMicrosecondsPerSecond) * frequency / kMicrosecondsPerSecond;
    int64_t target = start + counts;
    if (target <= start) {
        return;
    }
    while (PlatPerformanceCounter() < target) {
    }
}

int64_t PacingNowUs() {
    constexpr int64_t kMicrosecondsPerSecond = 1000000;
    int64_t frequency = PlatPerformanceFrequency();
    int64_t counter = PlatPerformanceCounter();
    return counter / frequency * kMicrosecondsPerSecond +
           counter % frequency * kMicrosecondsPerSecond / frequency;
}

void BusyWaitUntilUs(int64_t deadlineUs) {
    while (PacingNowUs() < deadlineUs) {
    }
}

void SleepAtLeastMilliseconds(uint32_t milliseconds) {
    int64_t deadline = PacingNowUs() + static_cast<int64_t>(milliseconds) * 1000;
    PlatSleep(milliseconds);
    for (int64_t left = deadline - PacingNowUs(); left > 0; left = deadline - PacingNowUs()) {
        if (left < 1000) {
            BusyWaitUntilUs(deadline);
            return;
        }
        PlatSleep(static_cast<uint32_t>(left / 1000));
    }
}
