// The transport's shared state: supported-model rows, per-device records, the device list and
// the slot table.
#ifndef LINEBOX_TRANSPORT_TRANSPORT_STATE_H
#define LINEBOX_TRANSPORT_TRANSPORT_STATE_H

#include <atomic>
#include <cstdint>

#include "decode/event_outbox.h"
#include "linebox.h"
#include "platform/platform.h"
#include "transport/device_index.h"

struct DeviceRecord;

typedef int (*ReaderThreadProc)(DeviceRecord* record);
typedef int (*DeviceReadRoutine)(int index, unsigned char* buffer, int capacity, int timeoutMs);
typedef int (*DeviceWriteRoutine)(int index, const unsigned char* data, int length);

// One row of the supported-model table. Fields in this order.
struct DeviceProfile {
    int32_t key;         // model number 1..4
    uint16_t usagePage;  // 0 = any
    uint16_t firstProductId;
    uint16_t vendorId;
    ReaderThreadProc readerThread;
    DeviceReadRoutine readRoutine;
    DeviceWriteRoutine writeRoutine;
    uint16_t lastProductId;  // 0 = first product ID only
};

// One open device. Fields in this order; words shared between threads are atomic.
struct DeviceRecord {
    DeviceProfile profile;
    std::atomic<DeviceRecord*> next;
    PlatDevice writeHandle;
    PlatDevice readHandle;
    PlatHandle readerThread;
    PlatHandle deviceStopEvent;  // set first thing in the teardown: whoever polls must stop
    ByteQueue* receiveQueue;
    PlatTransfer* writeCompletion;
    PlatTransfer* readCompletion;
    char* devicePath;
    LbDecodeBuffer* decodeBuffer;
    int32_t decodeBufferSize;
    std::atomic<int32_t> present;
    std::atomic<int32_t> readerState;   // 2 created, 1 running, 0 ended
    std::atomic<uint32_t> writePacing;  // key 2: acknowledge pending; key 3: last report tick
    // Lookups from other threads hold a reference; teardown waits for them to drop (without
    // holding the lookup lock) before it frees anything.
    std::atomic<int32_t> references;
    // Key 3: the counter time of the last report, in microseconds, 0 before the first. The
    // pacing is measured on it; the tick in writePacing is too coarse to keep the distance.
    std::atomic<int64_t> lastReportUs;
    // The device's decoded events on their way to the host (see device_events.h).
    EventOutbox outbox;
};

struct TransportState {
    std::atomic<int32_t> decodeBufferSize;
    std::atomic<LbReceiveCallback> receiveCallback;
    std::atomic<PlatHandle> stopEvent;  // the transport handle; null when closed
    std::atomic<DeviceRecord*> listHead;
    std::atomic<int32_t> slotCount;
    std::atomic<DeviceRecord*> slotTable[kSlotCount + 1];  // slots 1..128 used
    std::atomic<PlatWindow> watchWindow;
    // The host window as the transport was handed it when its watch window was made: events 1
    // and 2 go there. The decoder's and the audio jobs' events go to the same window once
    // InitQKUsb publishes it (LibraryState::hostWindow).
    std::atomic<PlatWindow> eventWindow;
    std::atomic<uint32_t> largestQueuedSeen;
    std::atomic<uint32_t> lastKey2WriteEndTick;
    std::atomic<int64_t> lastKey2WriteEndUs;  // the same moment on the counter; 0 before any
};

extern TransportState g_transport;

// Resolves a device index and takes a reference on the record, or gives null. Every caller
// outside the watch window's thread must pair it with ReleaseDeviceRecord.
DeviceRecord* AcquireDeviceRecord(int index);
void ReleaseDeviceRecord(DeviceRecord* record);

// Holds a record reference for a scope.
class DeviceRecordRef {
public:
    explicit DeviceRecordRef(int index) : record_(AcquireDeviceRecord(index)) {}
    ~DeviceRecordRef() { ReleaseDeviceRecord(record_); }
    DeviceRecordRef(const DeviceRecordRef&) = delete;
    DeviceRecordRef& operator=(const DeviceRecordRef&) = delete;
    DeviceRecord* get() const { return record_; }
    DeviceRecord* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    DeviceRecord* record_;
};

// The slot number that holds the record (1..128), or 0; with clear set, that entry is emptied.
int FindDeviceSlot(DeviceRecord* record, bool clear);

#endif  // LINEBOX_TRANSPORT_TRANSPORT_STATE_H
