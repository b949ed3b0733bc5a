// The write routines: each model cuts the caller's bytes into output reports of its own
// layout and paces them as the box needs.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/report_routines.h"
#include "transport/report_trace_line.h"
#include "transport/transport_state.h"

Model4WriteState g_model4WriteState;

namespace {

// ---- One report on the wire ----------------------------------------------------------------

enum class WriteOutcome {
    kSent,          // completed, at once or after waiting
    kFailedAtOnce,  // refused at once with the device still there: the report was not taken
    kStopped,       // a stop event was set while waiting; cancelled
    kResultFailed,  // fetching the completed write's result failed
    kNotConnected,  // refused at once or completed, the last error saying the device has gone
    kTimedOut,      // no completion in time, or the wait failed; cancelled
};

struct WriteOptions {
    uint32_t timeoutMs;     // PLAT_INFINITE for no limit
    uint32_t pendingError;  // left as the last error while a write is pending
    bool printStartErrors;  // model 4: "ERROR: %d" for every write that is not done at once
    // When not null, takes the counter time (PacingNowUs) once the write has been started: the
    // box has the report by then, so a distance counted from here is never short at the box.
    int64_t* startedUs;
};

// Writes one report and waits for it. The device stop event ends the wait as the transport
// stop event does, so that a teardown never waits behind a hung write. A write that is given
// up is cancelled before returning: its report buffer lives on the caller's stack.
WriteOutcome WriteReport(DeviceRecord* record, const unsigned char* report, uint32_t size,
                         const WriteOptions& options) {
    uint32_t count = 0;
    int started =
        PlatStartWrite(record->writeHandle, record->writeCompletion, report, size, &count);
    if (options.startedUs != nullptr) {
        *options.startedUs = PacingNowUs();
    }
    uint32_t startError = started == PLAT_IO_PENDING ? PLAT_ERROR_IO_PENDING : PlatGetLastError();
    if (started != PLAT_IO_DONE && options.printStartErrors) {
        char text[32];
        std::snprintf(text, sizeof text, "ERROR: %d\n", static_cast<int>(startError));
        PlatStandardOutput(text);
    }
    if (started == PLAT_IO_DONE) {
        return WriteOutcome::kSent;
    }
    if (started != PLAT_IO_PENDING) {
        // A report refused at once was not taken: counting it would report a lost write as
        // done, and the write would go on to the end instead of ending here.
        PlatSetLastError(startError);
        return startError == PLAT_ERROR_DEVICE_NOT_CONNECTED ? WriteOutcome::kNotConnected
                                                             : WriteOutcome::kFailedAtOnce;
    }
    PlatSetLastError(options.pendingError);

    PlatHandle waitSet[3];
    int waitCount = 0;
    waitSet[waitCount++] = PlatTransferEvent(record->writeCompletion);
    PlatHandle transportStop = g_transport.stopEvent.load();
    if (transportStop != nullptr) {
        waitSet[waitCount++] = transportStop;
    }
    if (record->deviceStopEvent != nullptr) {
        waitSet[waitCount++] = record->deviceStopEvent;
    }
    int woken = PlatWaitAny(waitSet, waitCount, options.timeoutMs);
    if (woken == 0) {
        if (!PlatFinishTransfer(record->writeHandle, record->writeCompletion, &count)) {
            return WriteOutcome::kResultFailed;  // a vanished device ends here too
        }
        if (PlatGetLastError() == PLAT_ERROR_DEVICE_NOT_CONNECTED) {
            return WriteOutcome::kNotConnected;
        }
        PlatSetLastError(options.pendingError);
        return WriteOutcome::kSent;
    }
    PlatCancelTransfers(record->writeHandle, record->writeCompletion);
    return woken > 0 ? WriteOutcome::kStopped : WriteOutcome::kTimedOut;
}

// Models 1, 3 and 4 wait without a limit; a report counts as sent only once the system took it.
bool SentWithoutLimit(DeviceRecord* record, const unsigned char* report, uint32_t size,
                      bool printStartErrors, int64_t* startedUs) {
    const WriteOptions options = {PLAT_INFINITE, PLAT_ERROR_SUCCESS, printStartErrors, startedUs};
    switch (WriteReport(record, report, size, options)) {
        case WriteOutcome::kSent:
        case WriteOutcome::kTimedOut:  // no limit: only a failed wait gets here
            return true;
        default:
            return false;
    }
}

// Looked at before every report: a stop ends a long write between reports, so that closing
// the transport or the device waits at most for the report in flight and the pause before it.
bool StopSet(const DeviceRecord* record) {
    return PlatEventIsSet(record->deviceStopEvent) || PlatEventIsSet(g_transport.stopEvent.load());
}

// The earlier of a stored deadline and `distance` from now: a deadline further away than any
// pacing distance is stale and not waited for.
int64_t DeadlineWithin(int64_t deadlineUs, int64_t nowUs, int32_t distanceMs) {
    int64_t latest = nowUs + static_cast<int64_t>(distanceMs) * 1000;
    return deadlineUs < latest ? deadlineUs : latest;
}

void BusyWaitForDeadline(const std::atomic<int64_t>& deadlineUs, int32_t distanceMs) {
    BusyWaitUntilUs(DeadlineWithin(deadlineUs.load(), PacingNowUs(), distanceMs));
}

// A report: its ID, its second byte, the caller's bytes from position 2 on, and the model's
// fill in the positions they leave.
void FillReport(unsigned char* report, uint32_t size, unsigned char id, unsigned char second,
                const unsigned char* bytes, uint32_t count, bool fillWithPosition) {
    for (uint32_t p = 0; p < size; ++p) {
        report[p] = fillWithPosition ? static_cast<unsigned char>(p) : 0xFF;
    }
    report[0] = id;
    report[1] = second;
    std::memcpy(report + 2, bytes, count);
}

uint32_t Smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Null data or a negative length writes nothing.
uint32_t CallerLength(const unsigned char* data, int length) {
    return data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
}

// The "USB-W:" line of models 1 and 3, in the 256 characters it always had.
void TraceWrittenBytes(const unsigned char* data, uint32_t length) {
    if (data == nullptr) {
        return;
    }
    ReportTraceLine<256> line("USB-W:", "\n");
    for (uint32_t i = 0; i < length; ++i) {
        line.Add(" %02X", data[i]);
    }
    PlatDebugOutput(line.Finish());
}

// Index -2 writes to every device: the first one through the caller, then each further open
// device through its own model's routine, by slot.
void RepeatOnFurtherDevices(int index, const unsigned char* data, int length) {
    if (index != kIndexEveryDevice) {
        return;
    }
    int firstSlot = 0;
    {
        DeviceRecordRef first(kIndexFirstDevice);
        if (!first) {
            return;
        }
        firstSlot = FindDeviceSlot(first.get(), false);
    }
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        if (slot == firstSlot) {
            continue;
        }
        DeviceWriteRoutine routine = nullptr;
        {
            DeviceRecordRef other(slot);
            if (!other) {
                continue;
            }
            routine = other->profile.writeRoutine;
        }
        if (routine != nullptr) {
            routine(slot, data, length);
        }
    }
}

// ---- Model 1 ---------------------------------------------------------------------------------

constexpr uint32_t kModel1ReportSize = 9;
constexpr uint32_t kModel1BytesPerReport = 7;
constexpr int64_t kModel1PairGapUs = 15000;

int WriteModel1(int index, const unsigned char* data, int length) {
    DeviceRecordRef record(index);
    if (!record) {
        return 0;
    }
    uint32_t total = CallerLength(data, length);
    TraceWrittenBytes(data, total);
    uint32_t written = 0;
    for (uint32_t reportNumber = 1; written < total; ++reportNumber) {
        if (reportNumber % 2 == 0) {
            BusyWaitMicroseconds(kModel1PairGapUs);
        }
        if (StopSet(record.get())) {
            break;
        }
        uint32_t k = Smaller(total - written, kModel1BytesPerReport);
        unsigned char report[kModel1ReportSize];
        FillReport(report, kModel1ReportSize, 0x00, static_cast<unsigned char>(k), data + written,
                   k, true);
        if (!SentWithoutLimit(record.get(), report, kModel1ReportSize, false, nullptr)) {
            break;
        }
        written += k;
    }
    return static_cast<int>(written);
}

// ---- Model 2 ---------------------------------------------------------------------------------

constexpr uint32_t kModel2ReportSize = 8;
constexpr uint32_t kModel2BytesPerReport = 6;
constexpr uint32_t kModel2CallGapMs = 50;
constexpr int64_t kModel2PairGapUs = 25000;
constexpr uint32_t kModel2CompletionLimitMs = 1000;
constexpr uint32_t kModel2RetryPauseMs = 50;
constexpr int kModel2AckPolls = 21;
constexpr uint32_t kModel2AckPollMs = 10;

void TraceModel2Sent(int index, const unsigned char* data, uint32_t length) {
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

enum class Model2Try { kSucceeded, kFailed, kGiveUp };

// One attempt at a report; a failure leaves its code as the thread's last error.
Model2Try TryModel2Report(DeviceRecord* record, const unsigned char* report) {
    const WriteOptions options = {kModel2CompletionLimitMs, kWriteErrorPending, false, nullptr};
    switch (WriteReport(record, report, kModel2ReportSize, options)) {
        case WriteOutcome::kSent:
            return Model2Try::kSucceeded;
        case WriteOutcome::kFailedAtOnce:  // the refusal's own code stays the last error
            return Model2Try::kFailed;
        case WriteOutcome::kResultFailed:
            PlatSetLastError(kWriteErrorResultFailed);
            return Model2Try::kFailed;
        case WriteOutcome::kNotConnected:
            PlatSetLastError(PLAT_ERROR_DEVICE_NOT_CONNECTED);
            return Model2Try::kFailed;
        case WriteOutcome::kTimedOut:
            PlatSetLastError(kWriteErrorTimedOut);
            return Model2Try::kFailed;
        case WriteOutcome::kStopped:
            // The stop stays set, so a second try could only fail the same way.
            PlatSetLastError(kWriteErrorStopped);
            return Model2Try::kGiveUp;
    }
    return Model2Try::kFailed;
}

// Polls for the device's acknowledgement of the last report; gives up after 21 polls, or at
// once when the device or the transport is being closed.
void AwaitModel2Acknowledge(DeviceRecord* record) {
    for (int poll = 0; poll < kModel2AckPolls; ++poll) {
        PlatSleep(kModel2AckPollMs);
        if (record->writePacing.load() == 0 || StopSet(record)) {
            return;
        }
    }
}

int WriteModel2(int index, const unsigned char* data, int length) {
    int64_t lastEnd = g_transport.lastModel2WriteEndUs.load();
    if (lastEnd != 0 && PacingNowUs() - lastEnd < int64_t{kModel2CallGapMs} * 1000) {
        SleepAtLeastMilliseconds(kModel2CallGapMs);
    }
    DeviceRecordRef record(index);
    uint32_t total = CallerLength(data, length);
    TraceModel2Sent(index, data, total);
    if (!record) {
        return 0;
    }
    uint32_t written = 0;
    int triesOfReport = 0;
    for (uint32_t attempt = 1; written < total; ++attempt) {
        if (attempt % 2 == 0) {
            BusyWaitMicroseconds(kModel2PairGapUs);
        }
        if (StopSet(record.get())) {
            break;
        }
        uint32_t k = Smaller(total - written, kModel2BytesPerReport);
        unsigned char report[kModel2ReportSize];
        FillReport(report, kModel2ReportSize, 0x03, static_cast<unsigned char>(k), data + written,
                   k, true);
        ++triesOfReport;
        Model2Try result = TryModel2Report(record.get(), report);
        if (result == Model2Try::kSucceeded) {
            written += k;
            triesOfReport = 0;
            record->writePacing.store(1);
            if (written < total) {
                AwaitModel2Acknowledge(record.get());
            }
            continue;
        }
        TraceLog("--**++**-- Write to USB Error, %XH", PlatGetLastError());
        if (result == Model2Try::kGiveUp || triesOfReport >= 2) {
            break;
        }
        SleepAtLeastMilliseconds(kModel2RetryPauseMs);
    }
    g_transport.lastModel2WriteEndTick.store(PlatTickCount());
    g_transport.lastModel2WriteEndUs.store(PacingNowUs());
    return static_cast<int>(written);
}

// ---- Model 3 ---------------------------------------------------------------------------------

constexpr uint32_t kModel3ReportSize = 5;
constexpr uint32_t kModel3BytesPerReport = 3;
constexpr int64_t kModel3MinimumGapUs = 32000;
constexpr int32_t kModel3PacedGapMs = 33;

// Measured on the counter; the tick in the write-pacing word stays what a host may read.
void PaceModel3Report(DeviceRecord* record) {
    int64_t last = record->lastReportUs.load();
    if (last == 0) {
        return;
    }
    int64_t now = PacingNowUs();
    if (now - last < kModel3MinimumGapUs) {
        // A stamp from the future (another thread's store) waits the full gap and no more.
        BusyWaitUntilUs(DeadlineWithin(last + kModel3PacedGapMs * 1000, now, kModel3PacedGapMs));
    }
}

int WriteModel3(int index, const unsigned char* data, int length) {
    DeviceRecordRef record(index);
    if (!record) {
        return 0;
    }
    uint32_t total = CallerLength(data, length);
    TraceWrittenBytes(data, total);
    uint32_t written = 0;
    while (written < total) {
        PaceModel3Report(record.get());
        if (StopSet(record.get())) {
            break;
        }
        record->writePacing.store(PlatTickCount());
        uint32_t k = Smaller(total - written, kModel3BytesPerReport);
        unsigned char report[kModel3ReportSize];
        FillReport(report, kModel3ReportSize, 0x00, 0x80, data + written, k, false);
        int64_t startedUs = 0;
        bool sent = SentWithoutLimit(record.get(), report, kModel3ReportSize, false, &startedUs);
        record->lastReportUs.store(startedUs);
        if (!sent) {
            break;
        }
        written += k;
    }
    return static_cast<int>(written);
}

// ---- Model 4 ---------------------------------------------------------------------------------

constexpr uint32_t kModel4ReportSize = 9;
constexpr uint32_t kModel4BytesPerReport = 6;
constexpr int32_t kModel4ReportGapMs = 15;
constexpr int32_t kModel4CallGapMs = 100;
constexpr int32_t kModel4HoldOffMs = 50;

// The tagged trace lines of the model-4 writer name their call site by a tag and a number of
// their own, not by where they sit in this file: a trace reader finds the hold-off and the
// written-bytes lines by these two pairs, so they stay fixed whatever the code around them does.
constexpr char kHoldOffTraceTag[] = "va8258_w";
constexpr int kHoldOffTraceNumber = 295;
constexpr char kWrittenBytesTraceTag[] = "write_device";
constexpr int kWrittenBytesTraceNumber = 381;

enum : uint32_t {
    kScanBetweenFrames = 0,
    kScanLeadSeen = 1,
    kScanLengthSeen = 2,
    kScanInsideFrame = 3,
    kScanFrameComplete = 4,
};

int64_t MicrosecondsFromNow(int32_t milliseconds) {
    return PacingNowUs() + static_cast<int64_t>(milliseconds) * 1000;
}

int WriteModel4Segment(int index, const unsigned char* segment, uint32_t length) {
    Model4WriteState& state = g_model4WriteState;
    DeviceRecordRef record(index);
    BusyWaitForDeadline(state.nextCallUs, kModel4CallGapMs);
    if (!record) {
        state.nextCallTick.store(PlatTickCount() + kModel4CallGapMs);
        state.nextCallUs.store(MicrosecondsFromNow(kModel4CallGapMs));
        return 0;
    }
    // 768 characters show 253 bytes; longer segments are cut with a marker.
    ReportTraceLine<768> line("va8258:", "");
    for (uint32_t i = 0; i < length; ++i) {
        line.Add(" %02X", segment[i]);
    }
    TraceLogTagged(kWrittenBytesTraceTag, kWrittenBytesTraceNumber, "%s\n", line.Finish());

    uint32_t written = 0;
    while (written < length) {
        BusyWaitForDeadline(state.nextReportUs, kModel4ReportGapMs);
        if (StopSet(record.get())) {
            break;
        }
        state.nextReportTick.store(PlatTickCount() + kModel4ReportGapMs);
        uint32_t k = Smaller(length - written, kModel4BytesPerReport);
        unsigned char report[kModel4ReportSize];
        FillReport(report, kModel4ReportSize, 0x04, static_cast<unsigned char>(k),
                   segment + written, k, false);
        int64_t startedUs = 0;
        bool sent = SentWithoutLimit(record.get(), report, kModel4ReportSize, true, &startedUs);
        state.nextReportUs.store(startedUs + int64_t{kModel4ReportGapMs} * 1000);
        if (!sent) {
            break;
        }
        written += k;
    }
    state.nextCallTick.store(PlatTickCount() + kModel4CallGapMs);
    state.nextCallUs.store(MicrosecondsFromNow(kModel4CallGapMs));
    return static_cast<int>(written);
}

// Before each segment: a completed frame holds the next segment back until 50 ms after the
// pass that completed it; a frame left open by an earlier call is continued only until then.
// The tick decides whether the open frame goes on and what the trace shows; the hold-off
// itself is waited out on the counter, so that a coarse tick never shortens it.
void ApplyModel4HoldOff(uint32_t passStart, int64_t passStartUs) {
    Model4WriteState& state = g_model4WriteState;
    bool complete = state.scanState.load() == kScanFrameComplete;
    int32_t ahead = static_cast<int32_t>(state.holdOffDeadline.load() - passStart);
    if (ahead < 0 || ahead > kModel4HoldOffMs) {
        state.scanState.store(kScanBetweenFrames);
    } else if (complete) {
        if (ahead > 0) {
            TraceLogTagged(kHoldOffTraceTag, kHoldOffTraceNumber, " delay %d ms", ahead);
        }
        state.scanState.store(kScanBetweenFrames);
    }
    if (complete) {
        BusyWaitUntilUs(
            DeadlineWithin(state.holdOffDeadlineUs.load(), passStartUs, kModel4HoldOffMs));
    }
}

// Scans bytes until a frame ends or the bytes run out; returns the segment length.
uint32_t ScanModel4Segment(const unsigned char* bytes, uint32_t count, uint32_t passStart,
                           int64_t passStartUs) {
    Model4WriteState& state = g_model4WriteState;
    uint32_t scan = state.scanState.load();
    uint32_t remaining = state.frameRemaining.load();
    uint32_t used = 0;
    while (used < count) {
        unsigned char b = bytes[used++];
        bool complete = false;
        switch (scan) {
            case kScanBetweenFrames:
                if (b == 0xFF) {
                    scan = kScanLeadSeen;
                }
                break;
            case kScanLeadSeen:
                if (b != 0xFF) {
                    remaining = b;
                    scan = kScanLengthSeen;
                }
                break;
            default:  // length seen or inside a frame: count the frame's bytes, modulo 256
                remaining = (remaining - 1) & 0xFFu;
                scan = kScanInsideFrame;
                complete = remaining == 0;
                break;
        }
        if (complete) {
            state.holdOffDeadline.store(passStart + kModel4HoldOffMs);
            state.holdOffDeadlineUs.store(passStartUs + int64_t{kModel4HoldOffMs} * 1000);
            scan = kScanFrameComplete;
            break;
        }
    }
    state.scanState.store(scan);
    state.frameRemaining.store(remaining);
    return used;
}

int WriteModel4(int index, const unsigned char* data, int length) {
    uint32_t total = CallerLength(data, length);
    uint32_t position = 0;
    uint32_t written = 0;
    while (position < total) {
        uint32_t passStart = PlatTickCount();
        int64_t passStartUs = PacingNowUs();
        ApplyModel4HoldOff(passStart, passStartUs);
        uint32_t segment =
            ScanModel4Segment(data + position, total - position, passStart, passStartUs);
        if (segment == 0) {
            break;
        }
        written += static_cast<uint32_t>(WriteModel4Segment(index, data + position, segment));
        position += segment;
    }
    return static_cast<int>(written);
}

}  // namespace

int WriteRoutineModel1(int index, const unsigned char* data, int length) {
    int written = WriteModel1(index, data, length);
    RepeatOnFurtherDevices(index, data, length);
    return written;
}

int WriteRoutineModel2(int index, const unsigned char* data, int length) {
    int written = WriteModel2(index, data, length);
    RepeatOnFurtherDevices(index, data, length);
    return written;
}

int WriteRoutineModel3(int index, const unsigned char* data, int length) {
    int written = WriteModel3(index, data, length);
    RepeatOnFurtherDevices(index, data, length);
    return written;
}

int WriteRoutineModel4(int index, const unsigned char* data, int length) {
    int written = WriteModel4(index, data, length);
    RepeatOnFurtherDevices(index, data, length);
    return written;
}
