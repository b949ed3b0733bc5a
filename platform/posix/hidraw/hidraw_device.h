// SPDX-License-Identifier: MIT
// The hidraw backend's open-device and transfer records, shared by its device calls
// (hid_hidraw.cpp) and the report sorter for nodes with several collections
// (hidraw_demux.cpp).
#ifndef LINEBOX_PLATFORM_POSIX_HIDRAW_DEVICE_H
#define LINEBOX_PLATFORM_POSIX_HIDRAW_DEVICE_H

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_internal.h"
#include "platform/posix/posix_internal.h"

// Makes *buffer hold at least `length` bytes, replacing it (contents not kept) when it is
// smaller; false, with the old buffer kept, when no memory is left.
inline bool HidrawGrowBuffer(unsigned char** buffer, uint32_t* capacity, uint32_t length) {
    if (*capacity >= length) {
        return true;
    }
    auto* bigger = new (std::nothrow) unsigned char[length];
    if (bigger == nullptr) {
        return false;
    }
    delete[] * buffer;
    *buffer = bigger;
    *capacity = length;
    return true;
}

struct HidrawDevice {
    uint32_t magic;
    int fd;
    bool usesReportIds;
    bool filterReports;  // several collections with report IDs: keep this one's only
    bool haveCollection;
    bool haveIds;
    bool writable;  // opened for reading and writing
    // The reading thread has cleared O_NONBLOCK on the file for a blocking read (see
    // hidraw_blocking_read.cpp); every other read sets it back first. Reading thread only.
    bool fileBlocking;
    uint16_t vendorId;
    uint16_t productId;
    HidrawCollection collection;
};

enum HidrawTransferState : int {
    kTransferIdle = 0,
    kTransferPending = 1,
    kTransferFailed = 2,  // completed with `failure`
    kTransferDone = 3,    // completed by the sorter with `doneCount` bytes in the buffer
};

struct PlatTransfer {
    PosixWaitable waitable;         // first: the handle PlatTransferEvent gives out
    int wakeFd;                     // set by a cancel, a failure found when starting, or the sorter
    std::atomic<bool> wakeWritten;  // set before any write to wakeFd, cleared before a read
    std::atomic<int> state;
    std::atomic<bool> cancelled;
    uint32_t failure;       // the error a kTransferFailed transfer reports
    uint32_t doneCount;     // bytes of a kTransferDone transfer
    unsigned char* buffer;  // of the pending read, owned by the caller
    uint32_t length;
    bool writing;                 // the outstanding transfer is a write
    struct HidrawWriter* writer;  // the transfer's write thread, made at its first write
    HidrawDevice* readDevice;     // of the outstanding read
    // The blocking read's ring and stop descriptor, made by the first wait in place.
    std::atomic<struct HidrawBlockingRead*> blocking;
    bool stashed;  // kTransferDone with the report in the blocking read's own buffer
};

enum HidrawReadOutcome { kGotReport, kNoReport, kReadFailed };

// Takes one report of the device's collection off the node without waiting, byte 0 the
// report ID. *error holds the errno of a failure.
HidrawReadOutcome HidrawReadReport(HidrawDevice* device, unsigned char* buffer, uint32_t length,
                                   uint32_t* count, int* error);
// The Windows error code for an errno of a read or write.
uint32_t HidrawWindowsError(int error);
// Makes the transfer's waitable ready.
void HidrawWake(PlatTransfer* transfer);

// The blocking read: a reader's wait without a time-out on its read and its stop events
// (PlatWaitSetWait) blocks in read() itself, one system call per report, where the kernel
// and the process allow it; io_uring ends the read when an event is set or the read is
// cancelled. It never touches the caller's buffer: the report waits in a buffer of its own
// until PlatFinishTransfer takes it (HidrawTakeStash). Returns as PosixWaitInPlace.
int HidrawWaitInPlace(PosixWaitable* transfer, PosixWaitable* const* events, int count);
// Copies the report of a kTransferDone read made in place into the caller's buffer.
void HidrawTakeStash(PlatTransfer* transfer);
// Ends a blocking read of the transfer under way on another thread (a cancel).
void HidrawEndBlockingRead(PlatTransfer* transfer);
// Frees what the blocking read made; the transfer's thread has left it.
void HidrawDestroyBlockingRead(PlatTransfer* transfer);
// Sets O_NONBLOCK on the device's file again after a blocking read, before a read that must
// not wait.
void HidrawMakeReadsNonBlocking(HidrawDevice* device);

// The sorter: on a node with several collections every open handle receives every report,
// so a pending read of one collection must not wake for the others' reports. A thread of
// its own reads such nodes when they have data, keeps the collection's reports and drops the
// rest, and completes the pending read (kTransferDone or kTransferFailed, then HidrawWake).
// False when the read cannot be handed over.
bool HidrawSorterTake(PlatTransfer* transfer, HidrawDevice* device);
// Takes the transfer back. Once this returns, the sorter no longer touches it or its buffer.
void HidrawSorterForget(PlatTransfer* transfer);
// Takes back every transfer of the device, before its node is closed.
void HidrawSorterForgetDevice(HidrawDevice* device);
// Ends the sorter thread, if it runs. Called when the library is unloaded.
void HidrawSorterStop();

// The writer: a hidraw write() returns only once the device has taken the report (on USB
// that can take up to the kernel's timeout of seconds), so each write transfer has a thread
// that makes the call, from a copy of the caller's bytes and its own descriptor of the node.
// The caller waits on the completion like any other and may stop waiting at any time: its
// buffer is never touched after the start. Completion: kTransferDone with doneCount, or
// kTransferFailed, then HidrawWake.
//
// Hands one report to the transfer's writer; false when no writer can be had (the caller
// then writes itself). *busy is set when the previous write of the transfer is still in the
// kernel.
bool HidrawWriterStart(PlatTransfer* transfer, HidrawDevice* device, const unsigned char* data,
                       uint32_t length, bool* busy);
// Ends the writer, waiting for a write still in the kernel.
void HidrawWriterDestroy(PlatTransfer* transfer);

#endif  // LINEBOX_PLATFORM_POSIX_HIDRAW_DEVICE_H
