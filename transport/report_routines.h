// SPDX-License-Identifier: MIT
// The report traffic as the rest of the transport sees it: the entry points that the profile
// rows name (each model's in its driver's file, transport/models/), the read routine on a
// record, and the pacing clock and waits the drivers share.
#ifndef LINEBOX_TRANSPORT_REPORT_ROUTINES_H
#define LINEBOX_TRANSPORT_REPORT_ROUTINES_H

#include <cstdint>

#include "transport/transport_state.h"

// Reader thread procedures, one per model (ReaderThreadProc); each runs the one read loop by
// the record's driver and input report size. Each returns 0 when it ends: on the device stop
// event, the transport stop event, or a failed read completion.
int ReaderThreadModel1(DeviceRecord* record);
int ReaderThreadModel2(DeviceRecord* record);
int ReaderThreadModel3(DeviceRecord* record);
int ReaderThreadModel4(DeviceRecord* record);

// Read routines (DeviceReadRoutine), by the queue reading and poll step of the device's
// driver: copy up to `capacity` queued bytes of the device into `buffer` and return how many.
// With nothing queued they return 0: at once for a time-out of 0 or less, else after one poll
// step, whatever the time-out.
int ReadRoutineModel1And4(int index, unsigned char* buffer, int capacity, int timeoutMs);
int ReadRoutineModel2(int index, unsigned char* buffer, int capacity, int timeoutMs);
int ReadRoutineModel3(int index, unsigned char* buffer, int capacity, int timeoutMs);

// Index given to ReadRecordQueue when the caller knows the device only by its record.
constexpr int kIndexOfRecord = INT32_MIN;
// The read routine of the record's model, on the record itself: copies up to `capacity` queued
// bytes into `buffer` and returns how many. With nothing queued it returns 0 at once, or with
// pollOnce after one poll step (never on the record's own reader thread). The caller holds the
// record alive. index is the one the model-2 trace shows (kIndexOfRecord: its slot).
int ReadRecordQueue(DeviceRecord* record, int index, unsigned char* buffer, int capacity,
                    bool pollOnce);
// The trace a read of the record's model writes of the bytes it hands out (model 2's), for
// bytes handed to the decoder without the queue.
void TraceHandedOut(const DeviceRecord* record, int index, const unsigned char* bytes, int count);

// Write routines (DeviceWriteRoutine), each the one write loop with its model's driver: return
// the number of caller bytes written. Index -2 writes to the first device and then repeats the
// bytes on every further open device through that device's own write routine; the result is the
// first device's count.
int WriteRoutineModel1(int index, const unsigned char* data, int length);
int WriteRoutineModel2(int index, const unsigned char* data, int length);
int WriteRoutineModel3(int index, const unsigned char* data, int length);
int WriteRoutineModel4(int index, const unsigned char* data, int length);

// Spins on the performance counter until at least `microseconds` have passed; never sleeps.
// Returns at once for 0 or less.
void BusyWaitMicroseconds(int64_t microseconds);

// The performance counter in microseconds. Every pacing distance is measured on it: the
// millisecond tick may advance in steps of 15.6 ms, which would let a distance look longer
// than it is.
int64_t PacingNowUs();
// Spins until PacingNowUs() reaches deadlineUs; returns at once when it has.
void BusyWaitUntilUs(int64_t deadlineUs);
// Sleeps at least `milliseconds` by the counter: a sleep that wakes early sleeps again for
// what is missing, and the last part below a millisecond is spun.
void SleepAtLeastMilliseconds(uint32_t milliseconds);

// Message the reader of a box decoded on the watch window's thread (model 3) posts to the
// watch window (wParam slot, lParam 3).
constexpr uint32_t kModel3DataMessage = 0x0AC3;

// Moves a model-3 record's spilled received bytes into its receive queue as far as it has
// room; true when any moved. Only the thread that adds to the queue: its reader, or the
// teardown once the reader has ended.
bool MoveSpill(DeviceRecord* record);

// Asks the watch window for a new device detection (WM_DEVICECHANGE 7, 7). Lives with the
// watch window; the readers call it after a read that delivered no bytes.
void RequestDeviceRescan();

#endif  // LINEBOX_TRANSPORT_REPORT_ROUTINES_H
