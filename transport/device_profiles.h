// SPDX-License-Identifier: MIT
// The supported models: how each is recognised among the HID interfaces, its report sizes, and
// the driver that runs an open device of the model (transport/models/).
#ifndef LINEBOX_TRANSPORT_DEVICE_PROFILES_H
#define LINEBOX_TRANSPORT_DEVICE_PROFILES_H

#include <cstdint>

#include "transport/transport_state.h"

constexpr int kDeviceProfileCount = 4;

// Searched in this order; the first row that matches wins.
extern const DeviceProfile kDeviceProfiles[kDeviceProfileCount];

// The first row matching the interface, or null.
const DeviceProfile* MatchDeviceProfile(uint16_t vendorId, uint16_t productId, uint16_t usagePage);
// The row of model 1..4, or null.
const DeviceProfile* FindDeviceProfile(int model);

#endif  // LINEBOX_TRANSPORT_DEVICE_PROFILES_H
