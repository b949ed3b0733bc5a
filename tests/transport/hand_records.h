// SPDX-License-Identifier: MIT
// Device records made by hand, without a device or a reader thread, listed in the transport
// state, for the tests of lookups, slots and the sweep.
#ifndef LINEBOX_TESTS_TRANSPORT_HAND_RECORDS_H
#define LINEBOX_TESTS_TRANSPORT_HAND_RECORDS_H

#include "transport/transport_state.h"

// A record of model `model` on `path`, present, not listed.
DeviceRecord* MakeHandRecord(const char* path, int model = 1);
// Appends the record to the device list and, for a slot 1..128, enters it there and raises
// the highest lookup slot to it.
void ListHandRecord(DeviceRecord* record, int slot);
// Tears down every listed record (no events), empties the slot table and resets the highest
// lookup slot.
void ClearTransportDevices();

// Clears the transport's devices when the test starts and when it ends.
class HandRecordsTest {
public:
    HandRecordsTest() { ClearTransportDevices(); }
    ~HandRecordsTest() { ClearTransportDevices(); }
};

#endif  // LINEBOX_TESTS_TRANSPORT_HAND_RECORDS_H
