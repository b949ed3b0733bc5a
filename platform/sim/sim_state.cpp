// SPDX-License-Identifier: MIT
// The interface table, the pending-transfer list and the input and output rings.
#include "platform/sim/sim_state.h"

#include <cstring>

#include "platform/sim/sim_schedule.h"

std::mutex g_simLock;
std::condition_variable g_simChanged;
SimInterface g_simInterfaces[LB_SIM_MAX_INTERFACES];
// Last, so that its thread has ended before the lock and the table go.
SimScheduler g_simScheduler;

namespace {

// Pending transfers in the order they were started, so the oldest read gets the next report.
PlatTransfer* g_pendingHead = nullptr;

void SignalTransfer(PlatTransfer* transfer) {
    PlatSetEvent(transfer->completion);
}

}  // namespace

SimInterface* SimFindInterface(int id) {
    if (id <= 0) {
        return nullptr;
    }
    for (SimInterface& device : g_simInterfaces) {
        if (device.id == id && !device.forgotten) {
            return &device;
        }
    }
    return nullptr;
}

bool SimValidHandle(const SimHandle* handle) {
    return handle != nullptr && handle->magic == kSimHandleMagic && handle->slot >= 0 &&
           handle->slot < LB_SIM_MAX_INTERFACES;
}

SimInterface* SimHandleInterface(const SimHandle* handle) {
    if (!SimValidHandle(handle)) {
        return nullptr;
    }
    SimInterface* device = &g_simInterfaces[handle->slot];
    return device->id == handle->id ? device : nullptr;
}

void SimAddPending(PlatTransfer* transfer) {
    transfer->nextPending = nullptr;
    PlatTransfer** link = &g_pendingHead;
    while (*link != nullptr) {
        link = &(*link)->nextPending;
    }
    *link = transfer;
}

void SimRemovePending(PlatTransfer* transfer) {
    for (PlatTransfer** link = &g_pendingHead; *link != nullptr; link = &(*link)->nextPending) {
        if (*link == transfer) {
            *link = transfer->nextPending;
            transfer->nextPending = nullptr;
            return;
        }
    }
}

void SimCompleteTransfer(PlatTransfer* transfer, uint32_t count, uint32_t error) {
    SimRemovePending(transfer);
    transfer->state = kTransferComplete;
    transfer->count = count;
    transfer->error = error;
    transfer->handle = nullptr;
    transfer->buffer = nullptr;
    SignalTransfer(transfer);
    g_simChanged.notify_all();
}

int SimCompletePending(int slot, const SimHandle* handle, bool readsOnly, uint32_t error) {
    int completed = 0;
    PlatTransfer* transfer = g_pendingHead;
    while (transfer != nullptr) {
        PlatTransfer* next = transfer->nextPending;
        bool matches =
            handle != nullptr ? transfer->handle == handle : transfer->handle->slot == slot;
        if (matches && (!readsOnly || transfer->kind == kTransferRead)) {
            if (transfer->kind == kTransferWrite) {
                SimInterface* device = SimHandleInterface(transfer->handle);
                if (device != nullptr) {
                    SimSetOutputResult(device, transfer->outputSequence, error);
                }
            }
            SimCompleteTransfer(transfer, 0, error);
            ++completed;
        }
        transfer = next;
    }
    return completed;
}

int SimPendingReads(int slot) {
    int reads = 0;
    for (PlatTransfer* transfer = g_pendingHead; transfer != nullptr;
         transfer = transfer->nextPending) {
        if (transfer->kind == kTransferRead && transfer->handle->slot == slot) {
            ++reads;
        }
    }
    return reads;
}

void SimDeliverInput(SimInterface* device) {
    int slot = static_cast<int>(device - g_simInterfaces);
    PlatTransfer* transfer = g_pendingHead;
    while (transfer != nullptr && device->inputCount > 0) {
        PlatTransfer* next = transfer->nextPending;
        if (transfer->kind == kTransferRead && transfer->handle->slot == slot) {
            const SimReport& report = device->input[device->inputHead];
            std::memcpy(transfer->buffer, report.data, report.length);
            uint32_t length = report.length;
            device->inputHead = (device->inputHead + 1) % LB_SIM_INPUT_QUEUE;
            --device->inputCount;
            SimCompleteTransfer(transfer, length, PLAT_ERROR_SUCCESS);
        }
        transfer = next;
    }
}

bool SimQueueInput(SimInterface* device, const unsigned char* report, uint32_t length) {
    if (device->inputCount >= LB_SIM_INPUT_QUEUE || length > device->readSize) {
        return false;
    }
    SimReport& slot = device->input[(device->inputHead + device->inputCount) % LB_SIM_INPUT_QUEUE];
    slot.length = length;
    if (length > 0) {
        std::memcpy(slot.data, report, length);
    }
    ++device->inputCount;
    SimDeliverInput(device);
    g_simChanged.notify_all();
    return true;
}

LbSimOutputReport* SimRecordOutput(SimInterface* device, const unsigned char* data, uint32_t length,
                                   uint32_t result) {
    if (device->outputCount == LB_SIM_OUTPUT_LOG) {
        device->outputHead = (device->outputHead + 1) % LB_SIM_OUTPUT_LOG;
        --device->outputCount;
        ++device->droppedOutput;
    }
    LbSimOutputReport& record =
        device->output[(device->outputHead + device->outputCount) % LB_SIM_OUTPUT_LOG];
    ++device->outputCount;
    ++device->outputTotal;

    std::memset(&record, 0, sizeof record);
    record.length = length;
    record.result = result;
    record.tick = PlatTickCount();
    int64_t counter = PlatPerformanceCounter();
    int64_t frequency = PlatPerformanceFrequency();
    // Split so that counter * 1000000 cannot overflow.
    record.timeUs = counter / frequency * 1000000 + counter % frequency * 1000000 / frequency;
    uint32_t kept = length < uint32_t{LB_SIM_MAX_REPORT} ? length : uint32_t{LB_SIM_MAX_REPORT};
    if (kept > 0) {
        std::memcpy(record.data, data, kept);
    }
    g_simChanged.notify_all();
    return &record;
}

void SimSetOutputResult(SimInterface* device, uint32_t sequence, uint32_t result) {
    uint32_t oldest = device->outputTotal - static_cast<uint32_t>(device->outputCount);
    uint32_t offset = sequence - oldest;
    if (offset >= static_cast<uint32_t>(device->outputCount)) {
        return;  // already taken or dropped
    }
    device->output[(device->outputHead + static_cast<int>(offset)) % LB_SIM_OUTPUT_LOG].result =
        result;
}
