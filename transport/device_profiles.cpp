// The four supported models.
#include "transport/device_profiles.h"

#include "transport/report_routines.h"

const DeviceProfile kDeviceProfiles[kDeviceProfileCount] = {
    // key, usage page, first product, vendor, reader, read routine, write routine, last product
    {4, 0xFF01, 0x8001, 0x2488, ReaderThreadKey4, ReadRoutineKey1And4, WriteRoutineKey4, 0x8007},
    {3, 0x000C, 0x1685, 0x0C76, ReaderThreadKey3, ReadRoutineKey3, WriteRoutineKey3, 0},
    {2, 0xFF00, 0x2832, 0x04D9, ReaderThreadKey2, ReadRoutineKey2, WriteRoutineKey2, 0},
    {1, 0x0000, 0xE002, 0x04D9, ReaderThreadKey1, ReadRoutineKey1And4, WriteRoutineKey1, 0},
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

const DeviceProfile* FindDeviceProfile(int key) {
    for (const DeviceProfile& row : kDeviceProfiles) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}
