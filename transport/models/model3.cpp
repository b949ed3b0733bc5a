// SPDX-License-Identifier: MIT
// Model 3: 5-byte reports both ways. In: three data bytes, bit 0 of the third an index bit
// that tells a new report from a repeated one, its own bit 0 carried in bit 7 of byte 1. Out:
// report ID 0, 0x80, up to 3 caller bytes, 0xFF in the free positions; reports to one box at
// least 32 ms apart. Decoded on the watch window's thread.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"
#include "transport/report_trace_line.h"

namespace {

// A read that waited longer than this starts a new index sequence.
constexpr int32_t kIndexLifetimeMs = 200;
// The box sends three bytes a report; more queued at once is traced.
constexpr uint32_t kReportBytes = 3;
// A report less than 32 ms after the last one waits until 33 ms have passed.
constexpr int32_t kReportGapMs = 32;
constexpr int32_t kPacedGapMs = 33;

// ---- Reading ----

void BeforeRead(ReaderMemory* memory, unsigned char* report, uint32_t size) {
    memory->readStartTick = PlatTickCount();
    TraceLog("Read ticks %d\n",
             static_cast<int>(memory->readStartTick - memory->lastCompletionTick));
    // Bytes the device does not send read as 0xFF.
    std::memset(report, 0xFF, size);
}

void AfterRead(ReaderMemory* memory) {
    memory->lastCompletionTick = PlatTickCount();
    if (static_cast<int32_t>(memory->lastCompletionTick - memory->readStartTick) >
        kIndexLifetimeMs) {
        memory->rememberedIndex = -1;
    }
}

void HandleReport(DeviceRecord* record, ReaderMemory* memory, unsigned char* report, uint32_t) {
    int index = report[4] & 0x01;
    report[4] = static_cast<unsigned char>((report[4] & 0xFEu) | (report[1] >> 7));
    TraceHexDump(report + 1, 4);
    if (index == memory->rememberedIndex) {
        // "?\?=" keeps the text clear of the ??= trigraph.
        TraceLog("===?? idx not changed ?\?==\n");
        return;
    }
    memory->rememberedIndex = index;
    QueueBytes(record, report + 2, 3);
    ReportTraceLine<16> fields("", "");
    for (int i = 2; i <= 4; ++i) {
        fields.Add("%02X,", report[i]);
    }
    TraceLog("Data in %s", fields.Finish());
    WakeWatchWindowDecoder(record);
}

bool InspectQueue(ByteQueue*, uint32_t queued) {
    if (queued > kReportBytes) {
        TraceLog("wrong len %d\n", static_cast<int>(queued));
    }
    return true;
}

// ---- Writing ----

// Measured on the counter from the start of the box's last report.
void PaceReport(const WriteCall& call) {
    int64_t last = call.record->model3.lastReportUs.load();
    if (last == 0) {
        return;
    }
    int64_t now = PacingNowUs();
    if (now - last < int64_t{kReportGapMs} * 1000) {
        // A stamp from the future (another thread's store) waits the full gap and no more.
        BusyWaitUntilUs(DeadlineWithin(last + int64_t{kPacedGapMs} * 1000, now, kPacedGapMs));
    }
}

ReportSent SendReport(WriteCall& call, const unsigned char* report, uint32_t size) {
    int64_t startedUs = 0;
    ReportSent sent = SendWithoutLimit(call.record, report, size, false, &startedUs);
    call.record->model3.lastReportUs.store(startedUs);
    return sent;
}

}  // namespace

const ModelDriver kModel3Driver = {
    .outputReportId = 0x00,
    .outputFill = ReportFill::kAllOnes,
    .bytesPerReport = 3,
    // The box takes the bytes' count from the 0xFF fill.
    .fixedSecondByte = 0x80,
    .decodeThread = DecodeThread::kWatchWindow,
    .readerEndTrace = ">>>>>> Usb Read Thead (m99) End!",
    .beforeRead = BeforeRead,
    .afterRead = AfterRead,
    .handleReport = HandleReport,
    .pollStepMs = 10,
    .inspectQueue = InspectQueue,
    .traceHandedOut = nullptr,
    .cutSegment = nullptr,
    .beforeCall = nullptr,
    .traceWritten = TraceWrittenBytes,
    .traceWithoutDevice = false,
    .paceReport = PaceReport,
    .sendReport = SendReport,
    .afterReport = nullptr,
    .afterCall = nullptr,
    .resetState = nullptr,
};

int ReaderThreadModel3(DeviceRecord* record) {
    return RunReportReader(record);
}

int ReadRoutineModel3(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int WriteRoutineModel3(int index, const unsigned char* data, int length) {
    return WriteReports(kModel3Driver, index, data, length);
}
