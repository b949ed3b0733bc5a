// SPDX-License-Identifier: MIT
// The four supported models: how each is recognised, the entry points of its driver, its
// report sizes and its driver (transport/models/).
#include "transport/device_profiles.h"

#include "transport/models/model_driver.h"
#include "transport/report_routines.h"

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
     .driver = &kModel4Driver},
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
     .driver = &kModel3Driver},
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
     .driver = &kModel2Driver},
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
     .driver = &kModel1Driver},
};

namespace {

// The loops keep their reports in buffers of kLargestReportSize, an input report carries its
// ID and a second byte, and every row names a driver.
constexpr bool RowsFitTheLoops() {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (row.inputReportSize < 2 || row.inputReportSize > kLargestReportSize ||
            row.outputReportSize > kLargestReportSize || row.driver == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFitTheLoops());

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

void ResetModelDriverStates() {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (row.driver->resetState != nullptr) {
            row.driver->resetState();
        }
    }
}
