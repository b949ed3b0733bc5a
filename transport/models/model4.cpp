// SPDX-License-Identifier: MIT
// Model 4: 9-byte reports both ways. In: the payload in bytes 1-8, padded with 0xFF. Out:
// report ID 4, the count, up to 6 caller bytes, 0xFF in the free positions. The caller's bytes
// are cut into segments at the ends of command frames; reports 15 ms apart, segments 100 ms
// apart, and 50 ms of hold-off after a completed frame, for every model-4 box alike.
#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"
#include "transport/report_trace_line.h"

namespace {

constexpr int32_t kReportGapMs = 15;
constexpr int32_t kCallGapMs = 100;
constexpr int32_t kHoldOffMs = 50;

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

// Shared by every model-4 box and kept from load to unload. Ticks are milliseconds of
// PlatTickCount; they decide whether an open frame goes on and what the hold-off trace shows.
// The waits go by the same deadlines on the counter (microseconds of PacingNowUs, 0 for none).
struct WriteState {
    std::atomic<uint32_t> scanState;        // 0 between frames .. 4 frame complete
    std::atomic<uint32_t> frameRemaining;   // bytes left of the current frame, modulo 256
    std::atomic<uint32_t> holdOffDeadline;  // 50 ms after the pass that completed a frame
    std::atomic<int64_t> holdOffDeadlineUs;
    std::atomic<int64_t> nextReportUs;
    std::atomic<int64_t> nextCallUs;
};

WriteState g_state;

void ResetState() {
    for (auto* word : {&g_state.scanState, &g_state.frameRemaining, &g_state.holdOffDeadline}) {
        word->store(0);
    }
    for (auto* deadline :
         {&g_state.holdOffDeadlineUs, &g_state.nextReportUs, &g_state.nextCallUs}) {
        deadline->store(0);
    }
}

// ---- Reading ----

void HandleReport(DeviceRecord* record, ReaderMemory*, unsigned char* report, uint32_t count) {
    uint32_t length = 0;
    for (uint32_t at = count - 1; at >= 1; --at) {
        if (report[at] != 0xFF) {
            length = at;
            break;
        }
    }
    ReportTraceLine<32> line("HID-R: ", "\n");
    for (int i = 0; i < 5; ++i) {
        line.Add(" %02X", report[i]);
    }
    PlatDebugOutput(line.Finish());
    HandOver(record, report + 1, length);
}

// ---- Segments ----

// Before each segment: a completed frame holds the next segment back until 50 ms after the
// pass that completed it; a frame left open by an earlier call is continued only until then.
// The tick decides whether the open frame goes on and what the trace shows; the hold-off
// itself is waited out on the counter, so that a coarse tick never shortens it.
void ApplyHoldOff(uint32_t passStart, int64_t passStartUs) {
    bool complete = g_state.scanState.load() == kScanFrameComplete;
    int32_t ahead = static_cast<int32_t>(g_state.holdOffDeadline.load() - passStart);
    if (ahead < 0 || ahead > kHoldOffMs) {
        g_state.scanState.store(kScanBetweenFrames);
    } else if (complete) {
        if (ahead > 0) {
            TraceLogTagged(kHoldOffTraceTag, kHoldOffTraceNumber, " delay %d ms", ahead);
        }
        g_state.scanState.store(kScanBetweenFrames);
    }
    if (complete) {
        BusyWaitUntilUs(DeadlineWithin(g_state.holdOffDeadlineUs.load(), passStartUs, kHoldOffMs));
    }
}

// Scans bytes until a frame ends or the bytes run out; returns the segment length.
uint32_t ScanSegment(const unsigned char* bytes, uint32_t count, uint32_t passStart,
                     int64_t passStartUs) {
    uint32_t scan = g_state.scanState.load();
    uint32_t remaining = g_state.frameRemaining.load();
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
            g_state.holdOffDeadline.store(passStart + static_cast<uint32_t>(kHoldOffMs));
            g_state.holdOffDeadlineUs.store(passStartUs + int64_t{kHoldOffMs} * 1000);
            scan = kScanFrameComplete;
            break;
        }
    }
    g_state.scanState.store(scan);
    g_state.frameRemaining.store(remaining);
    return used;
}

uint32_t CutSegment(const unsigned char* bytes, uint32_t count) {
    uint32_t passStart = PlatTickCount();
    int64_t passStartUs = PacingNowUs();
    ApplyHoldOff(passStart, passStartUs);
    return ScanSegment(bytes, count, passStart, passStartUs);
}

// ---- Writing ----

void BusyWaitForDeadline(const std::atomic<int64_t>& deadlineUs, int32_t distanceMs) {
    BusyWaitUntilUs(DeadlineWithin(deadlineUs.load(), PacingNowUs(), distanceMs));
}

int64_t MicrosecondsFromNow(int32_t milliseconds) {
    return PacingNowUs() + static_cast<int64_t>(milliseconds) * 1000;
}

void BeforeCall() {
    BusyWaitForDeadline(g_state.nextCallUs, kCallGapMs);
}

// 768 characters show 253 bytes; longer segments are cut with a marker.
void TraceWritten(int, const unsigned char* segment, uint32_t length) {
    ReportTraceLine<768> line("va8258:", "");
    for (uint32_t i = 0; i < length; ++i) {
        line.Add(" %02X", segment[i]);
    }
    TraceLogTagged(kWrittenBytesTraceTag, kWrittenBytesTraceNumber, "%s\n", line.Finish());
}

void PaceReport(const WriteCall&) {
    BusyWaitForDeadline(g_state.nextReportUs, kReportGapMs);
}

ReportSent SendReport(WriteCall& call, const unsigned char* report, uint32_t size) {
    int64_t startedUs = 0;
    ReportSent sent = SendWithoutLimit(call.record, report, size, true, &startedUs);
    g_state.nextReportUs.store(startedUs + int64_t{kReportGapMs} * 1000);
    return sent;
}

// Also after a segment to no device.
void AfterCall(bool) {
    g_state.nextCallUs.store(MicrosecondsFromNow(kCallGapMs));
}

}  // namespace

const ModelDriver kModel4Driver = {
    .outputReportId = 0x04,
    .outputFill = ReportFill::kAllOnes,
    .bytesPerReport = 6,
    .fixedSecondByte = 0,
    .decodeThread = DecodeThread::kReader,
    .readerEndTrace = ">>>>>> Usb Read Thead (m99) End!",
    .beforeRead = nullptr,
    .afterRead = nullptr,
    .handleReport = HandleReport,
    .pollStepMs = 10,
    .inspectQueue = nullptr,
    .traceHandedOut = nullptr,
    .cutSegment = CutSegment,
    .beforeCall = BeforeCall,
    .traceWritten = TraceWritten,
    .traceWithoutDevice = false,
    .paceReport = PaceReport,
    .sendReport = SendReport,
    .afterReport = nullptr,
    .afterCall = AfterCall,
    .resetState = ResetState,
};

int ReaderThreadModel4(DeviceRecord* record) {
    return RunReportReader(record);
}

int WriteRoutineModel4(int index, const unsigned char* data, int length) {
    return WriteReports(kModel4Driver, index, data, length);
}
