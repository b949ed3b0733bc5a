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

// One slot of the driver table. Host threads and the transport's threads read the slots while
// every start binds them again, with the same values: each slot is an atomic word, stored with
// release and loaded with acquire, so that a rebind is no race and a reader that sees an entry
// also sees what was set up before it was bound. Reads and calls look like a plain pointer's.
template <typename Entry>
class DriverSlot {
public:
    constexpr DriverSlot() noexcept : entry_(nullptr) {}
    constexpr DriverSlot(Entry entry) noexcept : entry_(entry) {}  // NOLINT: reads as a pointer
    DriverSlot(const DriverSlot& other) noexcept : entry_(other.Load()) {}
    DriverSlot& operator=(const DriverSlot& other) noexcept {
        entry_.store(other.Load(), std::memory_order_release);
        return *this;
    }
    DriverSlot& operator=(Entry entry) noexcept {
        entry_.store(entry, std::memory_order_release);
        return *this;
    }
    Entry Load() const noexcept { return entry_.load(std::memory_order_acquire); }
    operator Entry() const noexcept {  // NOLINT: reads as a pointer
        return Load();
    }
    // Calls the entry read once; the caller has checked that the slot is bound.
    template <typename... Arguments>
    auto operator()(Arguments... arguments) const {
        return Load()(arguments...);
    }

private:
    std::atomic<Entry> entry_;
};

// Twelve slots, bound in this order when the library starts and never cleared.
struct DriverTable {
    DriverSlot<InitUsbDevSlot> initUsbDev;                 // 1
    DriverSlot<NoArgumentSlot> printDeviceConfigurations;  // 2
    DriverSlot<WriteSlot> writeUsbDev;                     // 3
    DriverSlot<ReadSlot> readUsbDev;                       // 4
    DriverSlot<TransferSlot> usbRecord;                    // 5
    DriverSlot<TransferSlot> usbReplay;                    // 6
    DriverSlot<UnInitSlot> unInitUsbDev;                   // 7
    DriverSlot<StatusStringSlot> getStatusString;          // 8
    DriverSlot<TransferSlot> usbHaltTransfer;              // 9
    DriverSlot<DecodeBufferSlot> getDecodeBuff;            // 10
    DriverSlot<NoArgumentSlot> getDeviceStatus;            // 11
    DriverSlot<NoArgumentSlot> usbPnpDevDetect;            // 12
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
