// SPDX-License-Identifier: MIT
// Model 2: 9-byte input reports whose byte 1 is a header (bit 7: the box acknowledges a written
// report; bits 0-3: the payload length); 8-byte output reports with report ID 3, up to 6
// caller bytes, each free position holding its own number. Every report waits for the box's
// acknowledgement, a failed report is tried once more, and a write starts at least 50 ms after
// the last one to any model-2 box ended.
#include "transport/models/model2.h"

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"
#include "transport/report_trace_line.h"

namespace {

constexpr int64_t kPairGapUs = 25000;
constexpr uint32_t kCallGapMs = 50;
constexpr uint32_t kCompletionLimitMs = 1000;
constexpr uint32_t kRetryPauseMs = 50;
constexpr int kTriesPerReport = 2;
constexpr int kAcknowledgePolls = 21;
constexpr uint32_t kAcknowledgePollMs = 10;
// More queued bytes than this are no package of the box: the read empties the queue.
constexpr uint32_t kPackageLimit = 32;

// Shared by every model-2 box, from load to unload.
struct Model2State {
    std::atomic<int64_t> lastWriteEndUs;  // on the pacing counter; 0 before any
    std::atomic<uint32_t> largestQueuedSeen;
};

Model2State g_state;

void ResetState() {
    g_state.lastWriteEndUs.store(0);
    g_state.largestQueuedSeen.store(0);
}

// ---- Reading ----

void HandleReport(DeviceRecord* record, ReaderMemory*, unsigned char* report, uint32_t count) {
    unsigned char header = report[1];
    uint32_t length = PayloadLength(header & 0x0Fu, count);
    if ((header & 0x80u) != 0) {
        record->model2.acknowledgePending.store(0);
    }
    ReportTraceLine<64> line("", "\n");
    line.Add("R:(%02X)", header);
    for (uint32_t i = 0; i < length; ++i) {
        line.Add("%X ,", report[2 + i]);
    }
    TraceLog("%s", line.Finish());
    HandOver(record, report + 2, length);
}

bool InspectQueue(ByteQueue* queue, uint32_t queued) {
    uint32_t largest = g_state.largestQueuedSeen.load();
    while (queued > largest && !g_state.largestQueuedSeen.compare_exchange_weak(largest, queued)) {
    }
    if (queued > kPackageLimit) {
        TraceLog("Package too long, %d (max %d)Bytes\n", static_cast<int>(queued),
                 static_cast<int>(g_state.largestQueuedSeen.load()));
        PurgeQunue(queue);
        return false;
    }
    return true;
}

// The slot is looked up only for a trace line that is written.
void TraceHandedOutBytes(const DeviceRecord* record, int index, const unsigned char* bytes,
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

// ---- Writing ----

void BeforeCall() {
    int64_t lastEnd = g_state.lastWriteEndUs.load();
    if (lastEnd != 0 && PacingNowUs() - lastEnd < int64_t{kCallGapMs} * 1000) {
        SleepAtLeastMilliseconds(kCallGapMs);
    }
}

void TraceWritten(int index, const unsigned char* data, uint32_t length) {
    if (!TraceEnabled()) {
        return;
    }
    ReportTraceLine<1024> line("", "\n");
    line.Add("T:[%02X]\t", static_cast<unsigned>(index) & 0xFFu);
    for (uint32_t i = 0; i < length; ++i) {
        line.Add("%02X,", data[i]);
    }
    TraceLog("%s", line.Finish());
}

void PaceReport(const WriteCall& call) {
    if (call.reportNumber % 2 == 0) {
        BusyWaitMicroseconds(kPairGapUs);
    }
}

enum class Try { kSucceeded, kFailed, kGiveUp };

// One attempt at a report; a failure leaves its code as the thread's last error.
Try TryReport(DeviceRecord* record, const unsigned char* report, uint32_t size) {
    const WriteOptions options = {kCompletionLimitMs, kWriteErrorPending, false, nullptr};
    switch (WriteReport(record, report, size, options)) {
        case WriteOutcome::kSent:
            return Try::kSucceeded;
        case WriteOutcome::kFailedAtOnce:  // the refusal's own code stays the last error
            return Try::kFailed;
        case WriteOutcome::kResultFailed:
            PlatSetLastError(kWriteErrorResultFailed);
            return Try::kFailed;
        case WriteOutcome::kNotConnected:
            PlatSetLastError(PLAT_ERROR_DEVICE_NOT_CONNECTED);
            return Try::kFailed;
        case WriteOutcome::kTimedOut:
            PlatSetLastError(kWriteErrorTimedOut);
            return Try::kFailed;
        case WriteOutcome::kStopped:
            // The stop stays set, so a second try could only fail the same way.
            PlatSetLastError(kWriteErrorStopped);
            return Try::kGiveUp;
    }
    return Try::kFailed;
}

ReportSent SendReport(WriteCall& call, const unsigned char* report, uint32_t size) {
    Try result = TryReport(call.record, report, size);
    if (result == Try::kSucceeded) {
        return ReportSent::kTaken;
    }
    TraceLog("--**++**-- Write to USB Error, %XH", PlatGetLastError());
    if (result == Try::kGiveUp || call.triesOfReport >= kTriesPerReport) {
        return ReportSent::kStopped;
    }
    SleepAtLeastMilliseconds(kRetryPauseMs);
    return ReportSent::kAgain;
}

// Polls for the box's acknowledgement of the report before the next one; gives up after the
// polls, or at once when the device or the transport is being closed.
void AfterReport(const WriteCall& call, bool more) {
    call.record->model2.acknowledgePending.store(1);
    if (!more) {
        return;
    }
    for (int poll = 0; poll < kAcknowledgePolls; ++poll) {
        PlatSleep(kAcknowledgePollMs);
        if (call.record->model2.acknowledgePending.load() == 0 || WriteStopSet(call.record)) {
            return;
        }
    }
}

// A write to no device leaves the end of the last one as it was.
void AfterCall(bool hadDevice) {
    if (hadDevice) {
        g_state.lastWriteEndUs.store(PacingNowUs());
    }
}

}  // namespace

const ModelDriver kModel2Driver = {
    .outputReportId = 0x03,
    .outputFill = ReportFill::kPosition,
    .bytesPerReport = 6,
    .fixedSecondByte = 0,
    .decodeThread = DecodeThread::kReader,
    .readerEndTrace = ">>>>>> Usb Read Thead (832) End!",
    .beforeRead = nullptr,
    .afterRead = nullptr,
    .handleReport = HandleReport,
    .pollStepMs = 20,
    .inspectQueue = InspectQueue,
    .traceHandedOut = TraceHandedOutBytes,
    .cutSegment = nullptr,
    .beforeCall = BeforeCall,
    .traceWritten = TraceWritten,
    .traceWithoutDevice = true,
    .paceReport = PaceReport,
    .sendReport = SendReport,
    .afterReport = AfterReport,
    .afterCall = AfterCall,
    .resetState = ResetState,
};

int ReaderThreadModel2(DeviceRecord* record) {
    return RunReportReader(record);
}

int ReadRoutineModel2(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int WriteRoutineModel2(int index, const unsigned char* data, int length) {
    return WriteReports(kModel2Driver, index, data, length);
}
