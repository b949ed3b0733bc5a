// SPDX-License-Identifier: MIT
#include "api/library_state.h"

#include "trace/host_traces.h"

LibraryState g_libraryState = {};

extern "C" {

LINEBOX_API LbTraceCallback LINEBOX_CALL SetTraceLogCallback(LbTraceCallback receiveTrace,
                                                             LbTraceCallback sendTrace) {
    g_hostTraces.receive.store(receiveTrace, std::memory_order_release);
    g_hostTraces.send.store(sendTrace, std::memory_order_release);
    return sendTrace;
}

// Before the table is bound these answer 0 instead of calling through an empty entry.
// Each entry is read once, so that the check and the call see the same function.
LINEBOX_API int LINEBOX_CALL GetQKUsbDeviceStatus(void) {
    NoArgumentEntry status = g_driverTable.getDeviceStatus;
    return status != nullptr ? status() : 0;
}

LINEBOX_API int LINEBOX_CALL UsbPnpDector(void) {
    if (NoArgumentEntry detect = g_driverTable.usbPnpDevDetect) {
        detect();
    }
    return 0;
}

}  // extern "C"
