// SPDX-License-Identifier: MIT
// The transport's shared state: supported-model rows, per-device records, the device list and
// the slot table.
#ifndef LINEBOX_TRANSPORT_TRANSPORT_STATE_H
#define LINEBOX_TRANSPORT_TRANSPORT_STATE_H

#include <atomic>
#include <cstdint>

#include "base/device_index.h"
#include "decode/event_outbox.h"
#include "decode/held_chunks.h"
#include "linebox.h"
#include "platform/platform.h"

struct DeviceRecord;

typedef int (*ReaderThreadProc)(DeviceRecord* record);
typedef int (*DeviceReadRoutine)(int index, unsigned char* buffer, int capacity, int timeoutMs);
typedef int (*DeviceWriteRoutine)(int index, const unsigned char* data, int length);

// A model's driver: how its reports are packed and unpacked, its pacing and its state
// (transport/models/model_driver.h).
struct ModelDriver;

// Received bytes a model-3 box may hold beyond its receive queue while the host does not pump:
// three minutes at one report per USB frame.
constexpr size_t kReceiveSpillLimit = 512 * 1024;

// The thread on which the library decodes a model's bytes.
enum class DecodeThread : uint8_t {
    kReader,       // the device's reader, as each report arrives
    kWatchWindow,  // the watch window's (the host's) thread, when it pumps
};

// No model's report is longer; the routines keep their report buffers on the stack.
constexpr uint32_t kLargestReportSize = 9;

// One row of the supported-model table: how a box of the model is recognised, the entry
// points of its driver, its report sizes, and the driver. The first eight fields in this order.
struct DeviceProfile {
    int32_t model;       // 1..4
    uint16_t usagePage;  // 0 = any
    uint16_t firstProductId;
    uint16_t vendorId;
    ReaderThreadProc readerThread;
    DeviceReadRoutine readRoutine;
    DeviceWriteRoutine writeRoutine;
    uint16_t lastProductId;     // 0 = first product ID only
    uint32_t inputReportSize;   // bytes per read, report ID included
    uint32_t outputReportSize;  // bytes per write, report ID included
    const ModelDriver* driver;
};

// The parts of a device record that only a model-2 driver uses.
struct Model2DeviceState {
    // 1 from a written report until the box acknowledges it (bit 7 of an input header).
    std::atomic<uint32_t> acknowledgePending;
};

// The parts of a device record that only a model-3 driver uses.
struct Model3DeviceState {
    // The counter time the last report was started, in microseconds; 0 before the first.
    std::atomic<int64_t> lastReportUs;
};

// Where a device's reader thread is. The record may be freed as soon as it reads kEnded.
enum class ReaderState : int32_t {
    kEnded = 0,
    kRunning = 1,
    kCreated = 2,  // the thread is made but has not started reading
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
    std::atomic<ReaderState> readerState;
    // Lookups from other threads hold a reference; teardown waits for them to drop (without
    // holding the lookup lock) before it frees anything.
    std::atomic<int32_t> references;
    Model2DeviceState model2;
    Model3DeviceState model3;
    // The device's decoded events on their way to the host (see device_events.h); it outlives
    // the record while the host has not taken them all.
    EventOutbox* outbox;
    // A box decoded on the watch window's thread (model 3): received bytes that did not fit the
    // receive queue while the decoder was not taking them; only the reader thread touches them.
    ChunkQueue receiveSpill;
    uint32_t spillDropped;
    bool spillDropping;
    // A box decoded on the watch window's thread: a wake-up for the library's decoder is on its
    // way to the watch window.
    std::atomic<bool> decodeWakePending;
    // Set by the sweep: the teardown hands the host event 2 with this slot after the box's
    // last events.
    bool removalEvent;
    int32_t removalSlot;
};

// Who takes the bytes the readers receive.
enum class ReceiveMode : int32_t {
    // A host that reads them itself (its own ReceiveCallback, ReadUSBDev, ReadStatus): they
    // wait in each device's receive queue, and the readers call the host's callback.
    kHostReadsBytes = 0,
    // The library's decoder: the readers of models 1, 2 and 4 hand it each report's bytes
    // directly; a model-3 box's bytes are queued for the watch window's thread.
    kLibraryDecodes = 1,
};

struct TransportState {
    std::atomic<int32_t> decodeBufferSize;
    std::atomic<LbReceiveCallback> receiveCallback;
    std::atomic<ReceiveMode> receiveMode;
    std::atomic<PlatHandle> stopEvent;  // the transport handle; null when closed
    std::atomic<DeviceRecord*> listHead;
    // The highest slot number a lookup accepts: the highest one given out, or the number of
    // values the slot store held when it was last read. Neither a count of slots nor of boxes.
    std::atomic<int32_t> highestLookupSlot;
    std::atomic<DeviceRecord*> slotTable[kSlotCount + 1];  // slots 1..128 used
    std::atomic<PlatWindow> watchWindow;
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
