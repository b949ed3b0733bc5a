// SPDX-License-Identifier: MIT
// The write routines: each model cuts the caller's bytes into output reports of its own
// layout and paces them as the box needs.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_profiles.h"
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

// A report of the profile: its ID, its second byte, the caller's bytes from position 2 on,
// and the model's fill in the positions they leave.
void FillReport(unsigned char* report, const DeviceProfile& profile, unsigned char second,
                const unsigned char* bytes, uint32_t count) {
    for (uint32_t p = 0; p < profile.outputReportSize; ++p) {
        report[p] =
            profile.outputFill == ReportFill::kPosition ? static_cast<unsigned char>(p) : 0xFF;
    }
    report[0] = profile.outputReportId;
    report[1] = second;
    std::memcpy(report + 2, bytes, count);
}

// A profile whose reports would not fit the buffer, or carry no caller bytes, writes nothing.
bool CanWrite(const DeviceProfile& profile) {
    return profile.outputReportSize >= 3 && profile.outputReportSize <= kLargestReportSize &&
           profile.bytesPerReport >= 1 && profile.bytesPerReport <= profile.outputReportSize - 2;
}

// The pacing a model's writers share across its devices goes by the model's own row.
const ReportPacing& PacingOfModel(int model) {
    return FindDeviceProfile(model)->pacing;
}

uint32_t Smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Null data or a negative length writes nothing.
uint32_t CallerLength(const unsigned char* data, int length) {
    return data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
}

// The "USB-W:" line of models 1 and 3, held to 256 characters.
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

int WriteModel1(int index, const unsigned char* data, int length) {
    DeviceRecordRef record(index);
    if (!record) {
        return 0;
    }
    const DeviceProfile& profile = record->profile;
    uint32_t total = CallerLength(data, length);
    TraceWrittenBytes(data, total);
    uint32_t written = 0;
    for (uint32_t reportNumber = 1; written < total; ++reportNumber) {
        if (reportNumber % 2 == 0) {
            BusyWaitMicroseconds(profile.pacing.pairGapUs);
        }
        if (StopSet(record.get()) || !CanWrite(profile)) {
            break;
        }
        uint32_t k = Smaller(total - written, profile.bytesPerReport);
        unsigned char report[kLargestReportSize];
        FillReport(report, profile, static_cast<unsigned char>(k), data + written, k);
        if (!SentWithoutLimit(record.get(), report, profile.outputReportSize, false, nullptr)) {
            break;
        }
        written += k;
    }
    return static_cast<int>(written);
}

// ---- Model 2 ---------------------------------------------------------------------------------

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
    const WriteOptions options = {record->profile.pacing.completionLimitMs, kWriteErrorPending,
                                  false, nullptr};
    switch (WriteReport(record, report, record->profile.outputReportSize, options)) {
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

// Polls for the device's acknowledgement of the last report; gives up after the profile's
// polls, or at once when the device or the transport is being closed.
void AwaitModel2Acknowledge(DeviceRecord* record) {
    const ReportPacing& pacing = record->profile.pacing;
    for (int poll = 0; poll < pacing.acknowledgePolls; ++poll) {
        PlatSleep(pacing.acknowledgePollMs);
        if (record->writePacing.load() == 0 || StopSet(record)) {
            return;
        }
    }
}

int WriteModel2(int index, const unsigned char* data, int length) {
    // The end of the last write is kept for every model-2 device alike.
    const uint32_t callGapMs = static_cast<uint32_t>(PacingOfModel(2).callGapMs);
    int64_t lastEnd = g_transport.lastModel2WriteEndUs.load();
    if (lastEnd != 0 && PacingNowUs() - lastEnd < int64_t{callGapMs} * 1000) {
        SleepAtLeastMilliseconds(callGapMs);
    }
    DeviceRecordRef record(index);
    uint32_t total = CallerLength(data, length);
    TraceModel2Sent(index, data, total);
    if (!record) {
        return 0;
    }
    const DeviceProfile& profile = record->profile;
    uint32_t written = 0;
    int triesOfReport = 0;
    for (uint32_t attempt = 1; written < total; ++attempt) {
        if (attempt % 2 == 0) {
            BusyWaitMicroseconds(profile.pacing.pairGapUs);
        }
        if (StopSet(record.get()) || !CanWrite(profile)) {
            break;
        }
        uint32_t k = Smaller(total - written, profile.bytesPerReport);
        unsigned char report[kLargestReportSize];
        FillReport(report, profile, static_cast<unsigned char>(k), data + written, k);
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
        SleepAtLeastMilliseconds(profile.pacing.retryPauseMs);
    }
    g_transport.lastModel2WriteEndUs.store(PacingNowUs());
    return static_cast<int>(written);
}

// ---- Model 3 ---------------------------------------------------------------------------------

// Measured on the counter; the tick in the write-pacing word stays what a host may read.
void PaceModel3Report(DeviceRecord* record) {
    int64_t last = record->lastReportUs.load();
    if (last == 0) {
        return;
    }
    const ReportPacing& pacing = record->profile.pacing;
    int64_t now = PacingNowUs();
    if (now - last < int64_t{pacing.reportGapMs} * 1000) {
        // A stamp from the future (another thread's store) waits the full gap and no more.
        BusyWaitUntilUs(
            DeadlineWithin(last + int64_t{pacing.pacedGapMs} * 1000, now, pacing.pacedGapMs));
    }
}

int WriteModel3(int index, const unsigned char* data, int length) {
    DeviceRecordRef record(index);
    if (!record) {
        return 0;
    }
    const DeviceProfile& profile = record->profile;
    uint32_t total = CallerLength(data, length);
    TraceWrittenBytes(data, total);
    uint32_t written = 0;
    while (written < total) {
        PaceModel3Report(record.get());
        if (StopSet(record.get()) || !CanWrite(profile)) {
            break;
        }
        record->writePacing.store(PlatTickCount());
        uint32_t k = Smaller(total - written, profile.bytesPerReport);
        unsigned char report[kLargestReportSize];
        // The second byte is fixed: the box takes the bytes' count from the 0xFF fill.
        FillReport(report, profile, 0x80, data + written, k);
        int64_t startedUs = 0;
        bool sent =
            SentWithoutLimit(record.get(), report, profile.outputReportSize, false, &startedUs);
        record->lastReportUs.store(startedUs);
        if (!sent) {
            break;
        }
        written += k;
    }
    return static_cast<int>(written);
}

// ---- Model 4 ---------------------------------------------------------------------------------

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

// The call gap and the hold-off pace every model-4 device alike, by the model's row; the
// reports go by the device's profile.
int32_t Model4CallGapMs() {
    return PacingOfModel(4).callGapMs;
}

int32_t Model4HoldOffMs() {
    return PacingOfModel(4).holdOffMs;
}

int WriteModel4Segment(int index, const unsigned char* segment, uint32_t length) {
    Model4WriteState& state = g_model4WriteState;
    DeviceRecordRef record(index);
    const int32_t callGapMs = Model4CallGapMs();
    BusyWaitForDeadline(state.nextCallUs, callGapMs);
    if (!record) {
        state.nextCallUs.store(MicrosecondsFromNow(callGapMs));
        return 0;
    }
    const DeviceProfile& profile = record->profile;
    const int32_t reportGapMs = profile.pacing.reportGapMs;
    // 768 characters show 253 bytes; longer segments are cut with a marker.
    ReportTraceLine<768> line("va8258:", "");
    for (uint32_t i = 0; i < length; ++i) {
        line.Add(" %02X", segment[i]);
    }
    TraceLogTagged(kWrittenBytesTraceTag, kWrittenBytesTraceNumber, "%s\n", line.Finish());

    uint32_t written = 0;
    while (written < length) {
        BusyWaitForDeadline(state.nextReportUs, reportGapMs);
        if (StopSet(record.get()) || !CanWrite(profile)) {
            break;
        }
        uint32_t k = Smaller(length - written, profile.bytesPerReport);
        unsigned char report[kLargestReportSize];
        FillReport(report, profile, static_cast<unsigned char>(k), segment + written, k);
        int64_t startedUs = 0;
        bool sent =
            SentWithoutLimit(record.get(), report, profile.outputReportSize, true, &startedUs);
        state.nextReportUs.store(startedUs + int64_t{reportGapMs} * 1000);
        if (!sent) {
            break;
        }
        written += k;
    }
    state.nextCallUs.store(MicrosecondsFromNow(callGapMs));
    return static_cast<int>(written);
}

// Before each segment: a completed frame holds the next segment back until 50 ms after the
// pass that completed it; a frame left open by an earlier call is continued only until then.
// The tick decides whether the open frame goes on and what the trace shows; the hold-off
// itself is waited out on the counter, so that a coarse tick never shortens it.
void ApplyModel4HoldOff(uint32_t passStart, int64_t passStartUs) {
    Model4WriteState& state = g_model4WriteState;
    const int32_t holdOffMs = Model4HoldOffMs();
    bool complete = state.scanState.load() == kScanFrameComplete;
    int32_t ahead = static_cast<int32_t>(state.holdOffDeadline.load() - passStart);
    if (ahead < 0 || ahead > holdOffMs) {
        state.scanState.store(kScanBetweenFrames);
    } else if (complete) {
        if (ahead > 0) {
            TraceLogTagged(kHoldOffTraceTag, kHoldOffTraceNumber, " delay %d ms", ahead);
        }
        state.scanState.store(kScanBetweenFrames);
    }
    if (complete) {
        BusyWaitUntilUs(DeadlineWithin(state.holdOffDeadlineUs.load(), passStartUs, holdOffMs));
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
            const int32_t holdOffMs = Model4HoldOffMs();
            state.holdOffDeadline.store(passStart + static_cast<uint32_t>(holdOffMs));
            state.holdOffDeadlineUs.store(passStartUs + int64_t{holdOffMs} * 1000);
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
