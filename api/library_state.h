// The driver table through which the host interface and the decoder reach the transport, and
// the state the host interface shares.
#ifndef LINEBOX_API_LIBRARY_STATE_H
#define LINEBOX_API_LIBRARY_STATE_H

#include <atomic>

#include "linebox.h"
#include "platform/platform.h"

typedef LbHandle(LINEBOX_CALL* InitUsbDevSlot)(int decodeBufferSize, LbWindow hostWindow,
                                               LbReceiveCallback callback);
typedef int(LINEBOX_CALL* NoArgumentSlot)(void);
typedef int(LINEBOX_CALL* WriteSlot)(int index, const unsigned char* data, int length,
                                     int reserved);
typedef int(LINEBOX_CALL* ReadSlot)(int index, unsigned char* buffer, int capacity, int timeoutMs,
                                    int reserved);
typedef int(LINEBOX_CALL* TransferSlot)(LbHandle handle, unsigned char* buffer, int length,
                                        int timeoutMs, int reserved);
typedef int(LINEBOX_CALL* UnInitSlot)(LbHandle handle);
typedef const char*(LINEBOX_CALL* StatusStringSlot)(void);
typedef LbDecodeBuffer*(LINEBOX_CALL* DecodeBufferSlot)(int index);

// Twelve slots, bound in this order when the library starts and never cleared.
struct DriverTable {
    InitUsbDevSlot initUsbDev;                 // 1
    NoArgumentSlot printDeviceConfigurations;  // 2
    WriteSlot writeUsbDev;                     // 3
    ReadSlot readUsbDev;                       // 4
    TransferSlot usbRecord;                    // 5
    TransferSlot usbReplay;                    // 6
    UnInitSlot unInitUsbDev;                   // 7
    StatusStringSlot getStatusString;          // 8
    TransferSlot usbHaltTransfer;              // 9
    DecodeBufferSlot getDecodeBuff;            // 10
    NoArgumentSlot getDeviceStatus;            // 11
    NoArgumentSlot usbPnpDevDetect;            // 12
};

extern DriverTable g_driverTable;

// Binds the twelve slots to the transport's entry points.
void BindDriverTable();

// Shared by the host interface. Fields read by other threads are atomic words.
struct LibraryState {
    PlatHandle mutex;
    std::atomic<LbHandle> transportHandle;
    std::atomic<LbWindow> hostWindow;
    std::atomic<int> started;
    std::atomic<PlatHandle> recordStopEvent;
    std::atomic<PlatHandle> replayStopEvent;
    std::atomic<LbTraceCallback> receiveTrace;
    std::atomic<LbTraceCallback> sendTrace;
};

extern LibraryState g_libraryState;

// Posts one host event to the host window of the library state.
void PostHostEvent(int code, intptr_t value);

#endif  // LINEBOX_API_LIBRARY_STATE_H
