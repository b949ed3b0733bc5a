// SPDX-License-Identifier: MIT
// Slot numbers: each device path keeps its number (1..128) in the per-user slot store, so a
// box keeps it across re-plugging and library restarts.
#ifndef LINEBOX_TRANSPORT_SLOT_ASSIGNMENT_H
#define LINEBOX_TRANSPORT_SLOT_ASSIGNMENT_H

#include "transport/transport_state.h"

// Enters a listed record in the slot table under the slot its path has in the store, or under
// the lowest free one (recorded in the store), and raises the highest slot a lookup accepts.
// Returns the slot, or 0 when none can be given (every number taken, or the store full); the record
// then stays reachable as a listed device without a slot. Never takes an entry another open device
// holds.
int AssignDeviceSlot(DeviceRecord* record);

#endif  // LINEBOX_TRANSPORT_SLOT_ASSIGNMENT_H
