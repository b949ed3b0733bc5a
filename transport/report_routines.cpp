// SPDX-License-Identifier: MIT
// The one read routine, which hands the bytes a reader thread queued to the decoder by the
// device's driver, and the busy wait the writers pace their reports with.
#include "transport/report_routines.h"

#include <cstdint>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_records.h"
#include "transport/models/model_driver.h"
#include "transport/transport_state.h"

namespace {

bool Stopping(const DeviceRecord* record) {
    return PlatEventIsSet(record->deviceStopEvent) || PlatEventIsSet(g_transport.stopEvent.load());
}

constexpr int kNothingQueued = -1;

// One look at the record's queue: the bytes handed out, 0 when the reading emptied the queue
// instead, or kNothingQueued.
int TakeQueued(DeviceRecord* record, int index, unsigned char* buffer, int capacity) {
    // A record without a driver reads plainly.
    const ModelDriver* driver = record->profile.driver;
    int queued = GetQunueUsed(record->receiveQueue);
    if (queued <= 0) {
        return kNothingQueued;
    }
    if (driver != nullptr && driver->inspectQueue != nullptr &&
        !driver->inspectQueue(record->receiveQueue, static_cast<uint32_t>(queued))) {
        return 0;
    }
    int wanted = capacity < queued ? capacity : queued;
    int taken = 0;
    if (buffer != nullptr && wanted > 0) {
        taken = PeekFromQunue(record->receiveQueue, buffer, wanted);
    }
    TraceHandedOut(record, index, buffer, taken);
    return taken;
}

// The poll step of a record without a driver.
constexpr uint32_t kPlainPollStepMs = 10;

uint32_t PollStepOf(const DeviceRecord* record) {
    return record->profile.driver != nullptr ? record->profile.driver->pollStepMs
                                             : kPlainPollStepMs;
}

}  // namespace

void TraceHandedOut(const DeviceRecord* record, int index, const unsigned char* bytes, int count) {
    const ModelDriver* driver = record->profile.driver;
    if (driver != nullptr && driver->traceHandedOut != nullptr) {
        driver->traceHandedOut(record, index, bytes, count);
    }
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
        int taken = TakeQueued(record.get(), index, buffer, capacity);
        if (taken != kNothingQueued) {
            return taken;
        }
        // On the record's own reader thread (the decoder reads inside the reader's wake-up),
        // nothing can be queued while this thread sleeps: the poll step would only hold back
        // the next report.
        if (timeoutMs <= 0 || OnReaderThreadOf(record.get())) {
            return 0;
        }
        pollStepMs = PollStepOf(record.get());
    }
    PlatSleep(pollStepMs);
    return 0;
}

int ReadRecordQueue(DeviceRecord* record, int index, unsigned char* buffer, int capacity,
                    bool pollOnce) {
    int taken = TakeQueued(record, index, buffer, capacity);
    if (taken != kNothingQueued) {
        return taken;
    }
    if (!pollOnce || OnReaderThreadOf(record) || Stopping(record)) {
        return 0;
    }
    PlatSleep(PollStepOf(record));
    taken = TakeQueued(record, index, buffer, capacity);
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
