// SPDX-License-Identifier: MIT
// The one write loop: cuts the caller's bytes into the segments and output reports of the
// device's model and writes them, paced by the model's driver.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"
#include "transport/report_trace_line.h"
#include "transport/transport_state.h"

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

ReportSent SendWithoutLimit(DeviceRecord* record, const unsigned char* report, uint32_t size,
                            bool printStartErrors, int64_t* startedUs) {
    const WriteOptions options = {PLAT_INFINITE, PLAT_ERROR_SUCCESS, printStartErrors, startedUs};
    switch (WriteReport(record, report, size, options)) {
        case WriteOutcome::kSent:
        case WriteOutcome::kTimedOut:  // no limit: only a failed wait gets here
            return ReportSent::kTaken;
        default:
            return ReportSent::kStopped;
    }
}

// Looked at before every report: a stop ends a long write between reports, so that closing
// the transport or the device waits at most for the report in flight and the pause before it.
bool WriteStopSet(const DeviceRecord* record) {
    return PlatEventIsSet(record->deviceStopEvent) || PlatEventIsSet(g_transport.stopEvent.load());
}

int64_t DeadlineWithin(int64_t deadlineUs, int64_t nowUs, int32_t distanceMs) {
    int64_t latest = nowUs + static_cast<int64_t>(distanceMs) * 1000;
    return deadlineUs < latest ? deadlineUs : latest;
}

void TraceWrittenBytes(int, const unsigned char* data, uint32_t length) {
    if (data == nullptr) {
        return;
    }
    ReportTraceLine<256> line("USB-W:", "\n");
    for (uint32_t i = 0; i < length; ++i) {
        line.Add(" %02X", data[i]);
    }
    PlatDebugOutput(line.Finish());
}

namespace {

// A report of the device's driver: its ID, its second byte, the caller's bytes from position 2
// on, and the model's fill in the positions they leave.
void FillReport(unsigned char* report, uint32_t size, const ModelDriver& driver,
                const unsigned char* bytes, uint32_t count) {
    for (uint32_t p = 0; p < size; ++p) {
        report[p] =
            driver.outputFill == ReportFill::kPosition ? static_cast<unsigned char>(p) : 0xFF;
    }
    report[0] = driver.outputReportId;
    report[1] =
        driver.fixedSecondByte != 0 ? driver.fixedSecondByte : static_cast<unsigned char>(count);
    std::memcpy(report + 2, bytes, count);
}

// A device whose reports would not fit the buffer, or carry no caller bytes, writes nothing.
bool CanWrite(const DeviceProfile& profile) {
    return profile.driver != nullptr && profile.outputReportSize >= 3 &&
           profile.outputReportSize <= kLargestReportSize && profile.driver->bytesPerReport >= 1 &&
           profile.driver->bytesPerReport <= profile.outputReportSize - 2;
}

uint32_t Smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Null data or a negative length writes nothing.
uint32_t CallerLength(const unsigned char* data, int length) {
    return data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
}

// One segment to the device the index names: the call (its pause before, its trace, what it
// leaves for the next call) goes by the routine's model, each report by the device's driver.
uint32_t WriteSegment(const ModelDriver& model, int index, const unsigned char* bytes,
                      uint32_t length) {
    if (model.beforeCall != nullptr) {
        model.beforeCall();
    }
    DeviceRecordRef record(index);
    if (model.traceWithoutDevice) {
        model.traceWritten(index, bytes, length);
    }
    if (!record) {
        if (model.afterCall != nullptr) {
            model.afterCall(false);
        }
        return 0;
    }
    if (!model.traceWithoutDevice) {
        model.traceWritten(index, bytes, length);
    }
    const DeviceProfile& profile = record->profile;
    WriteCall call = {record.get(), 0, 0};
    uint32_t written = 0;
    while (written < length) {
        if (!CanWrite(profile)) {
            break;
        }
        const ModelDriver& device = *profile.driver;
        ++call.reportNumber;
        device.paceReport(call);
        if (WriteStopSet(record.get())) {
            break;
        }
        uint32_t k = Smaller(length - written, device.bytesPerReport);
        unsigned char report[kLargestReportSize];
        FillReport(report, profile.outputReportSize, device, bytes + written, k);
        ++call.triesOfReport;
        ReportSent sent = device.sendReport(call, report, profile.outputReportSize);
        if (sent == ReportSent::kStopped) {
            break;
        }
        if (sent == ReportSent::kTaken) {
            written += k;
            call.triesOfReport = 0;
            if (device.afterReport != nullptr) {
                device.afterReport(call, written < length);
            }
        }
    }
    if (model.afterCall != nullptr) {
        model.afterCall(true);
    }
    return written;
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

uint32_t WriteSegments(const ModelDriver& model, int index, const unsigned char* data,
                       uint32_t total) {
    if (model.cutSegment == nullptr) {
        return WriteSegment(model, index, data, total);
    }
    uint32_t position = 0;
    uint32_t written = 0;
    while (position < total) {
        uint32_t segment = model.cutSegment(data + position, total - position);
        if (segment == 0) {
            break;
        }
        written += WriteSegment(model, index, data + position, segment);
        position += segment;
    }
    return written;
}

}  // namespace

int WriteReports(const ModelDriver& driver, int index, const unsigned char* data, int length) {
    uint32_t written = WriteSegments(driver, index, data, CallerLength(data, length));
    RepeatOnFurtherDevices(index, data, length);
    return static_cast<int>(written);
}
