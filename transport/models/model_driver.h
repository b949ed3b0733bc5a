// SPDX-License-Identifier: MIT
// A model's driver: what the one read loop (report_readers.cpp), the read routine
// (report_routines.cpp) and the one write loop (report_writers.cpp) ask of a model. Each
// model's file (model1.cpp .. model4.cpp) holds every fact of the model: how its reports are
// packed and unpacked, its pacing, its acknowledgement, its queue reading, its trace lines and
// its state; its profile row (device_profiles.cpp) names the driver.
#ifndef LINEBOX_TRANSPORT_MODELS_MODEL_DRIVER_H
#define LINEBOX_TRANSPORT_MODELS_MODEL_DRIVER_H

#include <cstdint>

#include "transport/transport_state.h"

// What a reader keeps from one report to the next, on its stack (only model 3 keeps anything).
struct ReaderMemory {
    uint32_t lastCompletionTick;  // the thread's start before the first read
    uint32_t readStartTick;
    int rememberedIndex;  // -1: none
};

// What an output report holds in the positions the caller's bytes leave.
enum class ReportFill : uint8_t {
    kPosition,  // the position's own number
    kAllOnes,   // 0xFF
};

// One write to one device, as the write loop runs it.
struct WriteCall {
    DeviceRecord* record;
    int reportNumber;   // 1 for the first report attempt of the call, a retry counting as one
    int triesOfReport;  // attempts at the current report, this one included
};

// What became of a report the driver sent.
enum class ReportSent {
    kTaken,    // the box has it: the loop counts its bytes and goes on
    kAgain,    // not taken; the same report is tried again
    kStopped,  // not taken; the write ends here
};

struct ModelDriver {
    // ---- Output reports: ID, the caller's bytes from position 2 on, the fill ----
    uint8_t outputReportId;
    ReportFill outputFill;
    uint32_t bytesPerReport;
    // The second byte of every report, or 0 for the count of the caller's bytes it carries.
    uint8_t fixedSecondByte;

    // ---- Reading ----
    // Where the library's decoder runs for the model; the watch window's thread holds the
    // bytes beyond the receive queue in the record's spill.
    DecodeThread decodeThread;
    const char* readerEndTrace;
    void (*beforeRead)(ReaderMemory* memory, unsigned char* report, uint32_t size);  // or null
    void (*afterRead)(ReaderMemory* memory);                                         // or null
    // Unpacks one report of `count` bytes (at least 1, at most the input report size).
    void (*handleReport)(DeviceRecord* record, ReaderMemory* memory, unsigned char* report,
                         uint32_t count);
    // A read routine's sleep when nothing is queued.
    uint32_t pollStepMs;
    // Looks at the queue before the copy; false when it emptied the queue instead. May be null.
    bool (*inspectQueue)(ByteQueue* queue, uint32_t queued);
    // Traces the bytes a read hands out. May be null.
    void (*traceHandedOut)(const DeviceRecord* record, int index, const unsigned char* bytes,
                           int count);

    // ---- Writing ----
    // The length of the next segment of the caller's bytes, each written as one call (0: stop).
    // Null: the whole write is one segment.
    uint32_t (*cutSegment)(const unsigned char* bytes, uint32_t count);
    // Before a segment, before its device is looked up. May be null.
    void (*beforeCall)();
    // The trace of the bytes of a segment; `data` may be null (length 0).
    void (*traceWritten)(int index, const unsigned char* data, uint32_t length);
    // The trace is written also when the index names no device.
    bool traceWithoutDevice;
    // Before each report attempt, before the stop events are looked at.
    void (*paceReport)(const WriteCall& call);
    // Writes one built report.
    ReportSent (*sendReport)(WriteCall& call, const unsigned char* report, uint32_t size);
    // After a report was taken, with `more` when bytes remain. May be null.
    void (*afterReport)(const WriteCall& call, bool more);
    // After a segment; `hadDevice` false when the index named no device. May be null.
    void (*afterCall)(bool hadDevice);

    // The model's own state, shared by its boxes from load to unload, back to its start (for
    // test fixtures). May be null.
    void (*resetState)();
};

extern const ModelDriver kModel1Driver;
extern const ModelDriver kModel2Driver;
extern const ModelDriver kModel3Driver;
extern const ModelDriver kModel4Driver;

// Every driver's state back to its start, as at load.
void ResetModelDriverStates();

// Where the record's bytes are decoded (the reader's thread for a record without a driver).
inline DecodeThread DecodeThreadOf(const DeviceRecord* record) {
    return record->profile.driver != nullptr ? record->profile.driver->decodeThread
                                             : DecodeThread::kReader;
}

// ---- What the read loop offers the drivers (report_readers.cpp) ----

// The payload a length byte announces, cut to the bytes the read actually delivered.
inline uint32_t PayloadLength(uint32_t announced, uint32_t count) {
    uint32_t available = count > 2 ? count - 2 : 0;
    return announced < available ? announced : available;
}
// A model decoded on the reader: hands a report's bytes to the decoder (or, for a host that
// reads them itself, queues them and wakes the host's callback).
void HandOver(DeviceRecord* record, const unsigned char* bytes, uint32_t count);
// A model decoded on the watch window's thread: queues the bytes (spilling what does not fit)
// and tells the watch window.
void QueueBytes(DeviceRecord* record, const unsigned char* bytes, uint32_t count);
void WakeWatchWindowDecoder(DeviceRecord* record);

// ---- What the write loop offers the drivers (report_writers.cpp) ----

enum class WriteOutcome {
    kSent,          // completed, at once or after waiting
    kFailedAtOnce,  // refused at once with the device still there: the report was not taken
    kStopped,       // a stop event was set while waiting; cancelled
    kResultFailed,  // fetching the completed write's result failed
    kNotConnected,  // refused at once or completed, the last error saying the device has gone
    kTimedOut,      // no completion in time, or the wait failed; cancelled
};

struct WriteOptions {
    uint32_t timeoutMs;     // PLAT_INFINITE for no limit
    uint32_t pendingError;  // left as the last error while a write is pending
    bool printStartErrors;  // "ERROR: %d" for every write that is not done at once
    // When not null, takes the counter time (PacingNowUs) once the write has been started: the
    // box has the report by then, so a distance counted from here is never short at the box.
    int64_t* startedUs;
};

// Writes one report and waits for it. The device stop event ends the wait as the transport
// stop event does, so that a teardown never waits behind a hung write. A write that is given
// up is cancelled before returning.
WriteOutcome WriteReport(DeviceRecord* record, const unsigned char* report, uint32_t size,
                         const WriteOptions& options);
// A write without a time limit: the report counts as sent only once the system took it.
ReportSent SendWithoutLimit(DeviceRecord* record, const unsigned char* report, uint32_t size,
                            bool printStartErrors, int64_t* startedUs);
// True once the device or the transport is being closed.
bool WriteStopSet(const DeviceRecord* record);
// The earlier of a stored deadline and `distance` from now: a deadline further away than any
// pacing distance is stale and not waited for.
int64_t DeadlineWithin(int64_t deadlineUs, int64_t nowUs, int32_t distanceMs);
// The "USB-W:" line of the caller's bytes, held to 256 characters; nothing for null data.
void TraceWrittenBytes(int index, const unsigned char* data, uint32_t length);

// The one write loop: cuts the caller's bytes into the driver's segments and reports, paced by
// the driver, and repeats them on every further device for index -2. Returns the number of
// caller bytes written to the first device.
int WriteReports(const ModelDriver& driver, int index, const unsigned char* data, int length);
// The one read loop, the reader thread procedure of every model.
int RunReportReader(DeviceRecord* record);
// The one read routine, by the device's driver.
int ReadQueued(int index, unsigned char* buffer, int capacity, int timeoutMs);

#endif  // LINEBOX_TRANSPORT_MODELS_MODEL_DRIVER_H
