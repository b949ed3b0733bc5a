// SPDX-License-Identifier: MIT
// The simulated box's shared records: the interface table, open handles and transfer records.
// One lock guards all of it; every change that a waiter may care about notifies g_simChanged.
#ifndef LINEBOX_PLATFORM_SIM_SIM_STATE_H
#define LINEBOX_PLATFORM_SIM_SIM_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "linebox_sim.h"
#include "platform/platform.h"

struct SimReport {
    uint32_t length;
    unsigned char data[LB_SIM_MAX_REPORT];
};

struct SimInterface {
    int id;  // 0 = record free
    bool plugged;
    bool forgotten;  // dropped by a reset; freed when its last handle closes
    int model;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;
    uint32_t readSize;
    uint32_t writeSize;
    int outputReportId;  // -1 = any
    char path[LB_SIM_MAX_PATH];
    uint32_t faults;
    int openHandles;
    int nextIndexBit;  // model 3 input packing

    // Input reports waiting for a read (ring).
    SimReport input[LB_SIM_INPUT_QUEUE];
    int inputHead;
    int inputCount;

    // Recorded writes (ring).
    LbSimOutputReport output[LB_SIM_OUTPUT_LOG];
    int outputHead;
    int outputCount;
    uint32_t outputTotal;  // records ever appended; a record's sequence number is its place
    uint32_t droppedOutput;

    int ackMode;
    int ackDelayMs;
    int writeMode;
    uint32_t writeError;
    int writeTimes;  // writes left in writeMode; 0 = no limit
};

// An open device path (the PlatDevice).
struct SimHandle {
    uint32_t magic;
    int slot;  // index into g_simInterfaces
    int id;    // the interface id it was opened on
    bool forWriting;
};
constexpr uint32_t kSimHandleMagic = 0x4C425348;  // "LBSH"

enum SimTransferState : int {
    kTransferIdle = 0,
    kTransferPending = 1,
    kTransferComplete = 2,
};
enum SimTransferKind : int {
    kTransferRead = 0,
    kTransferWrite = 1,
};

// Completion is a manual-reset platform event, so PlatWaitAny takes it beside stop events on
// every backend, as the event of an OVERLAPPED.
struct PlatTransfer {
    PlatHandle completion;
    int state;
    int kind;
    SimHandle* handle;      // while pending
    unsigned char* buffer;  // pending read: where the report goes
    uint32_t capacity;
    uint32_t outputSequence;  // pending write: the sequence number of its record
    uint32_t count;           // complete: bytes moved
    uint32_t error;           // complete: 0 or the error code
    PlatTransfer* nextPending;
};

extern std::mutex g_simLock;
extern std::condition_variable g_simChanged;
extern SimInterface g_simInterfaces[LB_SIM_MAX_INTERFACES];
// A test's hook, run at the start of every enumeration (each member-index step, and each whole
// list) outside the lock, so that a test can plug and unplug in the middle of a detection.
extern std::atomic<void (*)()> g_simEnumerationHook;
// The same, run once a whole list has been taken, before it is handed to the library.
extern std::atomic<void (*)()> g_simEnumerationTakenHook;

// All below need g_simLock held.

// The record of a plugged or remembered interface id, or null.
SimInterface* SimFindInterface(int id);
// The record an open handle refers to while it is still the one it opened, or null.
SimInterface* SimHandleInterface(const SimHandle* handle);
bool SimValidHandle(const SimHandle* handle);

// Finishes a transfer with the result and wakes its waiters; takes it off the pending list.
void SimCompleteTransfer(PlatTransfer* transfer, uint32_t count, uint32_t error);
void SimAddPending(PlatTransfer* transfer);
void SimRemovePending(PlatTransfer* transfer);
// Completes every pending transfer that matches: of the interface slot (handle null) or of
// one handle; reads only or all. Returns how many.
int SimCompletePending(int slot, const SimHandle* handle, bool readsOnly, uint32_t error);
// Reads waiting on the interface in this slot.
int SimPendingReads(int slot);
// Hands queued input reports to pending reads of the interface, oldest report to oldest read.
void SimDeliverInput(SimInterface* device);
// Queues an input report and delivers it if a read waits. False when the queue is full.
bool SimQueueInput(SimInterface* device, const unsigned char* report, uint32_t length);
// Appends a write record, dropping the oldest when the log is full; returns its record.
LbSimOutputReport* SimRecordOutput(SimInterface* device, const unsigned char* data, uint32_t length,
                                   uint32_t result);
// Sets the result of a recorded write still in the log (a hung write that ended later).
void SimSetOutputResult(SimInterface* device, uint32_t sequence, uint32_t result);

#endif  // LINEBOX_PLATFORM_SIM_SIM_STATE_H
