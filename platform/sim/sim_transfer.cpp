// SPDX-License-Identifier: MIT
// Transfer records and the overlapped reads and writes on simulated interfaces, with the
// results Windows HID gives.
#include <cstring>
#include <new>

#include "platform/fault_injection.h"
#include "platform/sim/sim_schedule.h"
#include "platform/sim/sim_state.h"

namespace {

// A new transfer clears the completion signal, as ReadFile and WriteFile reset the OVERLAPPED
// event.
void ResetSignal(PlatTransfer* transfer) {
    PlatResetEvent(transfer->completion);
}

// A transfer that failed at once: Finish reports the same error; the event stays clear.
int FailAtOnce(PlatTransfer* transfer, uint32_t error) {
    transfer->state = kTransferComplete;
    transfer->count = 0;
    transfer->error = error;
    PlatSetLastError(error);
    return PLAT_IO_ERROR;
}

// Common checks of a new transfer; the interface when it may go ahead, else null with
// *result set.
SimInterface* StartChecks(PlatDevice device, PlatTransfer* transfer, const void* buffer,
                          int* result) {
    SimHandle* handle = static_cast<SimHandle*>(device);
    if (transfer == nullptr || buffer == nullptr || !SimValidHandle(handle) ||
        transfer->state == kTransferPending) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        *result = PLAT_IO_ERROR;
        return nullptr;
    }
    ResetSignal(transfer);
    SimInterface* found = SimHandleInterface(handle);
    if (found == nullptr || !found->plugged) {
        *result = FailAtOnce(transfer, PLAT_ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return found;
}

void Acknowledge(SimInterface* device) {
    if (device->ackMode != LB_SIM_ACK_EACH || device->readSize < 2) {
        return;
    }
    unsigned char ack[LB_SIM_MAX_REPORT] = {};
    ack[1] = 0x80;
    if (device->ackDelayMs == 0) {
        SimQueueInput(device, ack, device->readSize);
    } else {
        g_simScheduler.Add(device->id, ack, device->readSize, device->ackDelayMs);
    }
}

// The write mode for this write, counting down a limited one.
int TakeWriteMode(SimInterface* device) {
    int mode = device->writeMode;
    if (device->writeTimes > 0 && --device->writeTimes == 0) {
        device->writeMode = LB_SIM_WRITE_NORMAL;
    }
    return mode;
}

}  // namespace

PlatTransfer* PlatCreateTransfer() {
    if (PlatFaultHit(PLAT_FAULT_TRANSFER)) {
        PlatSetLastError(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    PlatHandle completion = PlatCreateEvent(nullptr);
    if (completion == nullptr) {
        return nullptr;
    }
    PlatTransfer* transfer = new (std::nothrow) PlatTransfer{};
    if (transfer == nullptr) {
        PlatCloseHandle(completion);
        return nullptr;
    }
    transfer->completion = completion;
    return transfer;
}

void PlatDestroyTransfer(PlatTransfer* transfer) {
    if (transfer == nullptr) {
        return;
    }
    {
        // Destroying a record that is still outstanding is a caller's fault; take it off the
        // list so that no later report is copied through it.
        std::lock_guard<std::mutex> hold(g_simLock);
        if (transfer->state == kTransferPending) {
            SimRemovePending(transfer);
        }
    }
    PlatCloseHandle(transfer->completion);
    transfer->completion = nullptr;
    delete transfer;
}

PlatHandle PlatTransferEvent(PlatTransfer* transfer) {
    return transfer != nullptr ? transfer->completion : nullptr;
}

int PlatStartRead(PlatDevice device, PlatTransfer* transfer, unsigned char* buffer, uint32_t length,
                  uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    int result = PLAT_IO_ERROR;
    SimInterface* found = StartChecks(device, transfer, buffer, &result);
    if (found == nullptr) {
        return result;
    }
    if (length < found->readSize) {
        return FailAtOnce(transfer, PLAT_ERROR_INVALID_USER_BUFFER);
    }
    if ((found->faults & LB_SIM_FAULT_READ_AT_ONCE) != 0) {
        return FailAtOnce(transfer, PLAT_ERROR_GEN_FAILURE);
    }
    transfer->kind = kTransferRead;
    transfer->handle = static_cast<SimHandle*>(device);
    transfer->buffer = buffer;
    transfer->capacity = length;
    transfer->state = kTransferPending;
    SimAddPending(transfer);
    SimDeliverInput(found);
    if (transfer->state == kTransferComplete) {
        if (count != nullptr) {
            *count = transfer->count;
        }
        return PLAT_IO_DONE;
    }
    g_simChanged.notify_all();
    PlatSetLastError(PLAT_ERROR_IO_PENDING);
    return PLAT_IO_PENDING;
}

int PlatStartWrite(PlatDevice device, PlatTransfer* transfer, const unsigned char* data,
                   uint32_t length, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    int result = PLAT_IO_ERROR;
    SimInterface* found = StartChecks(device, transfer, data, &result);
    if (found == nullptr) {
        return result;
    }
    SimHandle* handle = static_cast<SimHandle*>(device);
    if (!handle->forWriting) {
        return FailAtOnce(transfer, PLAT_ERROR_ACCESS_DENIED);
    }
    bool wellFormed = length == found->writeSize &&
                      (found->outputReportId < 0 || data[0] == found->outputReportId);
    if (!wellFormed) {
        SimRecordOutput(found, data, length, PLAT_ERROR_INVALID_PARAMETER);
        return FailAtOnce(transfer, PLAT_ERROR_INVALID_PARAMETER);
    }

    uint32_t error = found->writeError;
    int mode = TakeWriteMode(found);
    if (mode == LB_SIM_WRITE_GONE) {
        error = PLAT_ERROR_DEVICE_NOT_CONNECTED;
    }
    transfer->kind = kTransferWrite;
    switch (mode) {
        case LB_SIM_WRITE_HANG:
            SimRecordOutput(found, data, length, PLAT_ERROR_IO_PENDING);
            transfer->outputSequence = found->outputTotal - 1;
            transfer->handle = handle;
            transfer->state = kTransferPending;
            SimAddPending(transfer);
            PlatSetLastError(PLAT_ERROR_IO_PENDING);
            return PLAT_IO_PENDING;
        case LB_SIM_WRITE_FAIL_AT_ONCE:
            SimRecordOutput(found, data, length, error);
            return FailAtOnce(transfer, error);
        case LB_SIM_WRITE_FAIL_LATER:
        case LB_SIM_WRITE_GONE:
            // Pending first, then the completion carries the error.
            SimRecordOutput(found, data, length, error);
            SimCompleteTransfer(transfer, 0, error);
            PlatSetLastError(PLAT_ERROR_IO_PENDING);
            return PLAT_IO_PENDING;
        default:
            SimRecordOutput(found, data, length, PLAT_ERROR_SUCCESS);
            SimCompleteTransfer(transfer, length, PLAT_ERROR_SUCCESS);
            Acknowledge(found);
            if (count != nullptr) {
                *count = length;
            }
            return PLAT_IO_DONE;
    }
}

bool PlatFinishTransfer(PlatDevice, PlatTransfer* transfer, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (transfer == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::unique_lock<std::mutex> hold(g_simLock);
    g_simChanged.wait(hold, [transfer] { return transfer->state != kTransferPending; });
    if (transfer->state != kTransferComplete) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);  // never started
        return false;
    }
    if (count != nullptr) {
        *count = transfer->count;
    }
    if (transfer->error != PLAT_ERROR_SUCCESS) {
        PlatSetLastError(transfer->error);
        return false;
    }
    return true;
}

void PlatCancelTransfers(PlatDevice device, PlatTransfer* transfer) {
    SimHandle* handle = static_cast<SimHandle*>(device);
    std::lock_guard<std::mutex> hold(g_simLock);
    if (!SimValidHandle(handle) || transfer == nullptr) {
        return;
    }
    if (transfer->state != kTransferPending || transfer->handle != handle) {
        return;
    }
    if (transfer->kind == kTransferWrite) {
        SimInterface* found = SimHandleInterface(handle);
        if (found != nullptr) {
            SimSetOutputResult(found, transfer->outputSequence, PLAT_ERROR_OPERATION_ABORTED);
        }
    }
    SimCompleteTransfer(transfer, 0, PLAT_ERROR_OPERATION_ABORTED);
}
