// SPDX-License-Identifier: MIT
// The four supported models, every fact of each in its row.
#include "transport/device_profiles.h"

#include "transport/report_routines.h"

namespace {

constexpr ReportPacing kModel1Pacing = {.pairGapUs = 15000,
                                        .reportGapMs = 0,
                                        .pacedGapMs = 0,
                                        .callGapMs = 0,
                                        .holdOffMs = 0,
                                        .completionLimitMs = PLAT_INFINITE,
                                        .retryPauseMs = 0,
                                        .acknowledgePolls = 0,
                                        .acknowledgePollMs = 0};

// Every report waits for the box's acknowledgement, and a failed report is tried once more.
constexpr ReportPacing kModel2Pacing = {.pairGapUs = 25000,
                                        .reportGapMs = 0,
                                        .pacedGapMs = 0,
                                        .callGapMs = 50,
                                        .holdOffMs = 0,
                                        .completionLimitMs = 1000,
                                        .retryPauseMs = 50,
                                        .acknowledgePolls = 21,
                                        .acknowledgePollMs = 10};

// A report less than 32 ms after the last one waits until 33 ms have passed.
constexpr ReportPacing kModel3Pacing = {.pairGapUs = 0,
                                        .reportGapMs = 32,
                                        .pacedGapMs = 33,
                                        .callGapMs = 0,
                                        .holdOffMs = 0,
                                        .completionLimitMs = PLAT_INFINITE,
                                        .retryPauseMs = 0,
                                        .acknowledgePolls = 0,
                                        .acknowledgePollMs = 0};

// Reports 15 ms apart, segments 100 ms apart, and 50 ms of hold-off after a command frame.
constexpr ReportPacing kModel4Pacing = {.pairGapUs = 0,
                                        .reportGapMs = 15,
                                        .pacedGapMs = 15,
                                        .callGapMs = 100,
                                        .holdOffMs = 50,
                                        .completionLimitMs = PLAT_INFINITE,
                                        .retryPauseMs = 0,
                                        .acknowledgePolls = 0,
                                        .acknowledgePollMs = 0};

}  // namespace

constexpr DeviceProfile kDeviceProfiles[kDeviceProfileCount] = {
    {.model = 4,
     .usagePage = 0xFF01,
     .firstProductId = 0x8001,
     .vendorId = 0x2488,
     .readerThread = ReaderThreadModel4,
     .readRoutine = ReadRoutineModel1And4,
     .writeRoutine = WriteRoutineModel4,
     .lastProductId = 0x8007,
     .inputReportSize = 9,
     .outputReportSize = 9,
     .outputReportId = 0x04,
     .outputFill = ReportFill::kAllOnes,
     .bytesPerReport = 6,
     .pollStepMs = 10,
     .pacing = kModel4Pacing,
     .readerLayout = &kReaderLayoutModel4,
     .queueReading = &kQueueReadingPlain,
     .decodeThread = DecodeThread::kReader},
    {.model = 3,
     .usagePage = 0x000C,
     .firstProductId = 0x1685,
     .vendorId = 0x0C76,
     .readerThread = ReaderThreadModel3,
     .readRoutine = ReadRoutineModel3,
     .writeRoutine = WriteRoutineModel3,
     .lastProductId = 0,
     .inputReportSize = 5,
     .outputReportSize = 5,
     .outputReportId = 0x00,
     .outputFill = ReportFill::kAllOnes,
     .bytesPerReport = 3,
     .pollStepMs = 10,
     .pacing = kModel3Pacing,
     .readerLayout = &kReaderLayoutModel3,
     .queueReading = &kQueueReadingModel3,
     .decodeThread = DecodeThread::kWatchWindow},
    {.model = 2,
     .usagePage = 0xFF00,
     .firstProductId = 0x2832,
     .vendorId = 0x04D9,
     .readerThread = ReaderThreadModel2,
     .readRoutine = ReadRoutineModel2,
     .writeRoutine = WriteRoutineModel2,
     .lastProductId = 0,
     .inputReportSize = 9,
     .outputReportSize = 8,
     .outputReportId = 0x03,
     .outputFill = ReportFill::kPosition,
     .bytesPerReport = 6,
     .pollStepMs = 20,
     .pacing = kModel2Pacing,
     .readerLayout = &kReaderLayoutModel2,
     .queueReading = &kQueueReadingModel2,
     .decodeThread = DecodeThread::kReader},
    {.model = 1,
     .usagePage = 0x0000,
     .firstProductId = 0xE002,
     .vendorId = 0x04D9,
     .readerThread = ReaderThreadModel1,
     .readRoutine = ReadRoutineModel1And4,
     .writeRoutine = WriteRoutineModel1,
     .lastProductId = 0,
     .inputReportSize = 9,
     .outputReportSize = 9,
     .outputReportId = 0x00,
     .outputFill = ReportFill::kPosition,
     .bytesPerReport = 7,
     .pollStepMs = 10,
     .pacing = kModel1Pacing,
     .readerLayout = &kReaderLayoutModel1,
     .queueReading = &kQueueReadingPlain,
     .decodeThread = DecodeThread::kReader},
};

namespace {

// The routines keep their reports in buffers of kLargestReportSize, an output report carries
// its ID, a second byte and the caller's bytes, and a read routine that polls must sleep.
constexpr bool RowsFitTheRoutines() {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (row.inputReportSize < 2 || row.inputReportSize > kLargestReportSize ||
            row.outputReportSize > kLargestReportSize ||
            row.bytesPerReport + 2 > row.outputReportSize || row.bytesPerReport == 0 ||
            row.pollStepMs == 0 || row.readerLayout == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFitTheRoutines());

bool Matches(const DeviceProfile& row, uint16_t vendorId, uint16_t productId, uint16_t usagePage) {
    uint16_t lastProductId = row.lastProductId != 0 ? row.lastProductId : row.firstProductId;
    return row.vendorId == vendorId && productId >= row.firstProductId &&
           productId <= lastProductId && (row.usagePage == 0 || row.usagePage == usagePage);
}

}  // namespace

const DeviceProfile* MatchDeviceProfile(uint16_t vendorId, uint16_t productId, uint16_t usagePage) {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (Matches(row, vendorId, productId, usagePage)) {
            return &row;
        }
    }
    return nullptr;
}

const DeviceProfile* FindDeviceProfile(int model) {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (row.model == model) {
            return &row;
        }
    }
    return nullptr;
}
