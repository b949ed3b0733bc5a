// SPDX-License-Identifier: MIT
// The driver table: the twelve entries of the transport as the host interface and the
// decoder reach them. Kept below both: the host interface binds it when the library starts
// (BindDriverTable), the decoder and the host calls read it.
#ifndef LINEBOX_BASE_DRIVER_TABLE_H
#define LINEBOX_BASE_DRIVER_TABLE_H

#include <atomic>

#include "linebox.h"

typedef LbHandle(LINEBOX_CALL* InitUsbDevEntry)(int decodeBufferSize, LbWindow hostWindow,
                                                LbReceiveCallback callback);
typedef int(LINEBOX_CALL* NoArgumentEntry)(void);
typedef int(LINEBOX_CALL* WriteEntry)(int index, const unsigned char* data, int length,
                                      int reserved);
typedef int(LINEBOX_CALL* ReadEntry)(int index, unsigned char* buffer, int capacity, int timeoutMs,
                                     int reserved);
typedef int(LINEBOX_CALL* TransferEntry)(LbHandle handle, unsigned char* buffer, int length,
                                         int timeoutMs, int reserved);
typedef int(LINEBOX_CALL* UnInitEntry)(LbHandle handle);
typedef const char*(LINEBOX_CALL* StatusStringEntry)(void);
typedef LbDecodeBuffer*(LINEBOX_CALL* DecodeBufferEntry)(int index);

// One entry of the driver table. Host threads and the transport's threads read the entries
// while every start binds them again, with the same values: each entry is an atomic word,
// stored with release and loaded with acquire, so that a rebind is no race and a reader that
// sees a function also sees what was set up before it was bound. Reads and calls look like a
// plain pointer's.
template <typename Function>
class DriverEntry {
public:
    constexpr DriverEntry() noexcept : function_(nullptr) {}
    constexpr DriverEntry(Function function) noexcept  // NOLINT: reads as a pointer
        : function_(function) {}
    DriverEntry(const DriverEntry& other) noexcept : function_(other.Load()) {}
    DriverEntry& operator=(const DriverEntry& other) noexcept {
        function_.store(other.Load(), std::memory_order_release);
        return *this;
    }
    DriverEntry& operator=(Function function) noexcept {
        function_.store(function, std::memory_order_release);
        return *this;
    }
    Function Load() const noexcept { return function_.load(std::memory_order_acquire); }
    operator Function() const noexcept {  // NOLINT: reads as a pointer
        return Load();
    }
    // Calls the function read once; the caller has checked that the entry is bound.
    template <typename... Arguments>
    auto operator()(Arguments... arguments) const {
        return Load()(arguments...);
    }

private:
    std::atomic<Function> function_;
};

// Twelve entries, bound in this order when the library starts and never cleared.
struct DriverTable {
    DriverEntry<InitUsbDevEntry> initUsbDev;                 // 1
    DriverEntry<NoArgumentEntry> printDeviceConfigurations;  // 2
    DriverEntry<WriteEntry> writeUsbDev;                     // 3
    DriverEntry<ReadEntry> readUsbDev;                       // 4
    DriverEntry<TransferEntry> usbRecord;                    // 5
    DriverEntry<TransferEntry> usbReplay;                    // 6
    DriverEntry<UnInitEntry> unInitUsbDev;                   // 7
    DriverEntry<StatusStringEntry> getStatusString;          // 8
    DriverEntry<TransferEntry> usbHaltTransfer;              // 9
    DriverEntry<DecodeBufferEntry> getDecodeBuff;            // 10
    DriverEntry<NoArgumentEntry> getDeviceStatus;            // 11
    DriverEntry<NoArgumentEntry> usbPnpDevDetect;            // 12
};

extern DriverTable g_driverTable;

#endif  // LINEBOX_BASE_DRIVER_TABLE_H
