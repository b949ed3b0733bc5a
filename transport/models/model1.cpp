// SPDX-License-Identifier: MIT
// Model 1: 9-byte reports both ways. In: byte 1 the payload length, the payload after it. Out:
// report ID 0, the count, up to 7 caller bytes, each free position holding its own number; a
// 15 ms busy wait before every second report of a call.
#include <cstdint>

#include "transport/models/model_driver.h"
#include "transport/report_routines.h"

namespace {

constexpr int64_t kPairGapUs = 15000;

void HandleReport(DeviceRecord* record, ReaderMemory*, unsigned char* report, uint32_t count) {
    HandOver(record, report + 2, PayloadLength(report[1], count));
}

void PaceReport(const WriteCall& call) {
    if (call.reportNumber % 2 == 0) {
        BusyWaitMicroseconds(kPairGapUs);
    }
}

ReportSent SendReport(WriteCall& call, const unsigned char* report, uint32_t size) {
    return SendWithoutLimit(call.record, report, size, false, nullptr);
}

}  // namespace

const ModelDriver kModel1Driver = {
    .outputReportId = 0x00,
    .outputFill = ReportFill::kPosition,
    .bytesPerReport = 7,
    .fixedSecondByte = 0,
    .decodeThread = DecodeThread::kReader,
    .readerEndTrace = ">>>>>> Usb Read Thead (m99) End!",
    .beforeRead = nullptr,
    .afterRead = nullptr,
    .handleReport = HandleReport,
    .pollStepMs = 10,
    .inspectQueue = nullptr,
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

int ReaderThreadModel1(DeviceRecord* record) {
    return RunReportReader(record);
}

// Models 1 and 4 read their queues alike.
int ReadRoutineModel1And4(int index, unsigned char* buffer, int capacity, int timeoutMs) {
    return ReadQueued(index, buffer, capacity, timeoutMs);
}

int WriteRoutineModel1(int index, const unsigned char* data, int length) {
    return WriteReports(kModel1Driver, index, data, length);
}
