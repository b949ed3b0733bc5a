// The four supported models.
#include "transport/device_profiles.h"

#include "transport/report_routines.h"

const DeviceProfile kDeviceProfiles[kDeviceProfileCount] = {
    // model, usage page, first product, vendor, reader, read routine, write routine, last product
    {4, 0xFF01, 0x8001, 0x2488, ReaderThreadModel4, ReadRoutineModel1And4, WriteRoutineModel4,
     0x8007},
    {3, 0x000C, 0x1685, 0x0C76, ReaderThreadModel3, ReadRoutineModel3, WriteRoutineModel3, 0},
    {2, 0xFF00, 0x2832, 0x04D9, ReaderThreadModel2, ReadRoutineModel2, WriteRoutineModel2, 0},
    {1, 0x0000, 0xE002, 0x04D9, ReaderThreadModel1, ReadRoutineModel1And4, WriteRoutineModel1, 0},
};

namespace {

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
