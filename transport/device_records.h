// SPDX-License-Identifier: MIT
// The device list, the slot table and the lifetime of device records.
//
// The list and the slot table change only on the thread that manages devices (the watch
// window's thread, or the thread closing the transport) and only under the lookup lock.
// Lookups from every other thread resolve an index and take a reference under the same lock;
// a teardown unlinks the record and empties its slot entries under the lock, and then - with
// the lock released - waits for the reader thread and for the references to drop before it
// frees anything.
#ifndef LINEBOX_TRANSPORT_DEVICE_RECORDS_H
#define LINEBOX_TRANSPORT_DEVICE_RECORDS_H

#include "base/mutex.h"
#include "base/spin_lock.h"
#include "transport/transport_state.h"

// Guards the device list, the slot table and the record references. Held only for a few
// steps at a time, never while waiting. (base/lock_order.h has every lock in order.)
extern SpinLock g_deviceLookupLock;
// Serialises the jobs that open and tear down devices (detections, opening and closing the
// transport), in case the transport is closed on another thread than the watch window's.
// Reader threads, lookups, the decoders and the device routines never take it, so it may be
// held while a teardown waits for them: a teardown sleeps and joins under it. Host code runs
// under it only as the receive-trace callback of a model-3 box's last bytes, decoded at its
// teardown, where it can start neither a detection nor an open or close (InsideDeviceDecode).
extern Mutex g_deviceManagementLock;

// Resolves a device index (0, -2, -3: the first record; 1..128: that slot, if within the slot
// count and the record is still listed). The caller holds g_deviceLookupLock.
DeviceRecord* FindDeviceRecordLocked(int index) LB_REQUIRES(g_deviceLookupLock);
// FindDeviceSlot for a caller that holds g_deviceLookupLock.
int FindDeviceSlotLocked(DeviceRecord* record, bool clear) LB_REQUIRES(g_deviceLookupLock);

// Walks the device list by references, for a thread that runs host code on each record: the
// record after `after` (the first for null), with a reference taken, or null at the end. When
// `after` has left the list meanwhile the walk starts again at the first record. The caller
// releases each record it was given (ReleaseDeviceRecord).
DeviceRecord* AcquireNextListedRecord(const DeviceRecord* after);

// Appends a record at the tail of the device list.
void AppendDeviceRecord(DeviceRecord* record);
// Takes a record out of the device list and empties every slot entry that holds it. Returns
// the slot number the record held (the lowest, if several), or 0.
int UnlinkDeviceRecord(DeviceRecord* record);

void ClearPresentMarks();
// Removes every record without its present mark, the second to the last first and the first
// record last, handing the host event 2 for each after the box's last events.
void SweepAbsentDevices();
// The same for the unmarked records that `chosen` picks (context is passed on).
void SweepAbsentDevicesWhere(bool (*chosen)(const DeviceRecord* record, const void* context),
                             const void* context);
// Tears down one record that is already unlinked: stops its reader thread, waits for it and
// for every reference, and frees its resources. 1, or 0 for null. A record with bytes still to
// decode is freed by FinishClosedDevices (transport/device_events.h), which whoever holds the
// device management calls once it has let go.
int CloseDeviceRecord(DeviceRecord* record);
// Frees what a closed record still holds: its queues, its path, its decode buffer (retired).
void FreeDeviceRecord(DeviceRecord* record);

// Called by a reader procedure as it starts: this thread reads for `record`.
void MarkReaderThread(const DeviceRecord* record);
// True on a device's reader thread. Host code runs there (its trace callback, through the
// decoder), and opening or closing the transport from there could wait for that very thread.
bool OnReaderThread();
// True on this record's own reader thread, the only thread that adds to its receive queue.
bool OnReaderThreadOf(const DeviceRecord* record);

// Decode buffers outlive their records, because GetDecodeBuff hands out a raw pointer that a
// host thread may still be reading when the device goes: a block is never freed while the
// library is loaded (retired_decode_buffers.cpp has the bound).
// A zeroed block of at least *size bytes (never less than the decode record) for a new
// record, a kept one or a new one, or null; *size becomes the block's size.
LbDecodeBuffer* TakeDecodeBuffer(int32_t* size);
// Keeps a torn-down record's block, with its last text, for as long as the bound allows.
void RetireDecodeBuffer(LbDecodeBuffer* buffer, int32_t size);
// The transport has closed: the blocks retired from it may serve new records at once.
void ReleaseRetiredDecodeBuffers();

#endif  // LINEBOX_TRANSPORT_DEVICE_RECORDS_H
