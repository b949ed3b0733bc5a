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

// How a model's reader unpacks its input reports, and how a read routine looks at the queue
// before it hands bytes out; both are defined with the routines (report_routines.h).
struct ReaderLayout;
struct QueueReading;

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

// What an output report holds in the positions the caller's bytes leave.
enum class ReportFill : uint8_t {
    kPosition,  // the position's own number
    kAllOnes,   // 0xFF
};

// The distances a model's writer keeps. 0 (or PLAT_INFINITE for the limit) where the model
// has none.
struct ReportPacing {
    int64_t pairGapUs;           // busy wait before every second report of a call
    int32_t reportGapMs;         // two reports closer than this are held apart
    int32_t pacedGapMs;          // ... until this long after the earlier one started
    int32_t callGapMs;           // from the end of one call (segment) to the start of the next
    int32_t holdOffMs;           // a completed command frame holds the next segment back
    uint32_t completionLimitMs;  // a report's completion is waited for this long
    uint32_t retryPauseMs;       // before the second try of a failed report; 0: no second try
    int32_t acknowledgePolls;    // after each report, the device's acknowledgement is polled
    uint32_t acknowledgePollMs;  // ... this many times, this far apart
};

// One row of the supported-model table: every fact of a model. The first eight fields in
// this order; the report facts follow them.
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
    uint8_t outputReportId;
    ReportFill outputFill;
    uint32_t bytesPerReport;  // caller bytes one output report carries
    uint32_t pollStepMs;      // a read routine's sleep when nothing is queued
    ReportPacing pacing;
    const ReaderLayout* readerLayout;
    const QueueReading* queueReading;
    // Where the library's decoder runs for the model; the watch window's thread holds the
    // bytes beyond the receive queue in the record's spill.
    DecodeThread decodeThread;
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
    std::atomic<uint32_t> writePacing;  // model 2: acknowledge pending; model 3: last report tick
    // Lookups from other threads hold a reference; teardown waits for them to drop (without
    // holding the lookup lock) before it frees anything.
    std::atomic<int32_t> references;
    // Model 3: the counter time of the last report, in microseconds, 0 before the first. The
    // pacing is measured on it; the tick in writePacing is too coarse to keep the distance.
    std::atomic<int64_t> lastReportUs;
    // The device's decoded events on their way to the host (see device_events.h); it outlives
    // the record while the host has not taken them all.
    EventOutbox* outbox;
    // Model 3: received bytes that did not fit the receive queue while the decoder (on the
    // watch window's thread) was not taking them; only the reader thread touches them.
    ChunkQueue receiveSpill;
    uint32_t spillDropped;
    bool spillDropping;
    // Model 3: a wake-up for the library's decoder is on its way to the watch window.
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
    std::atomic<uint32_t> largestQueuedSeen;
    std::atomic<int64_t> lastModel2WriteEndUs;  // on the pacing counter; 0 before any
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
