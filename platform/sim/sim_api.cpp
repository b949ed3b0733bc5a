// SPDX-License-Identifier: MIT
// The LbSim calls: plugging, feeding input, taking output and setting the box's behaviour.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "linebox_sim.h"
#include "platform/device_change.h"
#include "platform/sim/sim_models.h"
#include "platform/sim/sim_pack.h"
#include "platform/sim/sim_schedule.h"
#include "platform/sim/sim_state.h"

namespace {

int g_lastId = 0;  // under g_simLock; ids only grow, which gives the plug order

std::chrono::milliseconds Timeout(int timeoutMs) {
    return std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

bool PathPlugged(const char* path) {
    for (const SimInterface& device : g_simInterfaces) {
        if (device.id != 0 && device.plugged && std::strcmp(device.path, path) == 0) {
            return true;
        }
    }
    return false;
}

// A free record, else the oldest unplugged one that nothing holds open.
SimInterface* FreeRecord() {
    SimInterface* oldest = nullptr;
    for (SimInterface& device : g_simInterfaces) {
        if (device.id == 0) {
            return &device;
        }
        if (!device.plugged && device.openHandles == 0 &&
            (oldest == nullptr || device.id < oldest->id)) {
            oldest = &device;
        }
    }
    return oldest;
}

void Unplug(SimInterface* device) {
    device->plugged = false;
    device->inputCount = 0;
    SimCompletePending(static_cast<int>(device - g_simInterfaces), nullptr, false,
                       PLAT_ERROR_DEVICE_NOT_CONNECTED);
    g_simChanged.notify_all();
}

// Waits on g_simChanged until ready(device) holds for the interface, or the time is up.
template <typename Ready>
bool WaitFor(int id, int timeoutMs, Ready ready) {
    std::unique_lock<std::mutex> hold(g_simLock);
    return g_simChanged.wait_for(hold, Timeout(timeoutMs), [&] {
        SimInterface* device = SimFindInterface(id);
        return device != nullptr && ready(device);
    });
}

}  // namespace

extern "C" {

int LbSimPlug(uint16_t vendorId, uint16_t productId, uint16_t usagePage, const char* path,
              int model, int inputReportLength, int outputReportLength) {
    const SimModel* row = SimModelOf(model);
    if (model != 0 && row == nullptr) {
        return 0;
    }
    if (row == nullptr && (inputReportLength < 1 || inputReportLength > LB_SIM_MAX_REPORT ||
                           outputReportLength < 1 || outputReportLength > LB_SIM_MAX_REPORT)) {
        return 0;
    }
    if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= LB_SIM_MAX_PATH)) {
        return 0;
    }
    int id;
    {
        std::lock_guard<std::mutex> hold(g_simLock);
        if (path != nullptr && PathPlugged(path)) {
            return 0;
        }
        SimInterface* device = FreeRecord();
        if (device == nullptr) {
            return 0;
        }
        std::memset(static_cast<void*>(device), 0, sizeof *device);
        id = ++g_lastId;
        device->id = id;
        device->plugged = true;
        device->model = model;
        device->vendorId = vendorId;
        device->productId = productId;
        device->usagePage = usagePage;
        device->readSize =
            row != nullptr ? row->readSize : static_cast<uint32_t>(inputReportLength);
        device->writeSize =
            row != nullptr ? row->writeSize : static_cast<uint32_t>(outputReportLength);
        device->outputReportId = row != nullptr ? row->outputReportId : -1;
        if (path != nullptr) {
            std::memcpy(device->path, path, std::strlen(path) + 1);
        } else {
            // The form Windows gives HID interfaces, unique by id.
            std::snprintf(device->path, sizeof device->path,
                          "\\\\?\\hid#vid_%04x&pid_%04x#sim&%d&0#"
                          "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          vendorId, productId, id);
        }
        g_simChanged.notify_all();
    }
    PlatBroadcastDeviceChange();
    return id;
}

int LbSimPlugBox(int model) {
    const SimModel* row = SimModelOf(model);
    if (row == nullptr) {
        return 0;
    }
    return LbSimPlug(row->vendorId, row->productId, row->usagePage, nullptr, model, 0, 0);
}

int LbSimUnplug(int id) {
    {
        std::lock_guard<std::mutex> hold(g_simLock);
        SimInterface* device = SimFindInterface(id);
        if (device == nullptr || !device->plugged) {
            return 0;
        }
        Unplug(device);
    }
    PlatBroadcastDeviceChange();
    return 1;
}

void LbSimReset(void) {
    bool wasPlugged = false;
    {
        std::lock_guard<std::mutex> hold(g_simLock);
        g_simScheduler.Clear();
        for (SimInterface& device : g_simInterfaces) {
            if (device.id == 0) {
                continue;
            }
            wasPlugged = wasPlugged || device.plugged;
            Unplug(&device);
            if (device.openHandles == 0) {
                std::memset(static_cast<void*>(&device), 0, sizeof device);
            } else {
                // Kept until the library closes its handles, so they fail as unplugged.
                device.forgotten = true;
                device.outputCount = 0;
            }
        }
    }
    if (wasPlugged) {
        PlatBroadcastDeviceChange();
    }
}

int LbSimGetPath(int id, char* buffer, int capacity) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr || buffer == nullptr) {
        return -1;
    }
    int length = static_cast<int>(std::strlen(device->path));
    if (capacity <= length) {
        return -1;
    }
    std::memcpy(buffer, device->path, static_cast<size_t>(length) + 1);
    return length;
}

int LbSimGetInfo(int id, LbSimInfo* info) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr || info == nullptr) {
        return 0;
    }
    info->plugged = device->plugged ? 1 : 0;
    info->model = device->model;
    info->inputReportLength = static_cast<int>(device->readSize);
    info->outputReportLength = static_cast<int>(device->writeSize);
    info->openHandles = device->openHandles;
    info->pendingReads = SimPendingReads(static_cast<int>(device - g_simInterfaces));
    info->queuedInputReports = device->inputCount;
    info->outputReports = device->outputCount;
    info->droppedOutput = device->droppedOutput;
    return 1;
}

int LbSimSetFaults(int id, uint32_t faults) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr) {
        return 0;
    }
    device->faults = faults;
    return 1;
}

int LbSimFeedReport(int id, const unsigned char* report, int length) {
    if (length < 0 || length > LB_SIM_MAX_REPORT || (report == nullptr && length > 0)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr || !device->plugged) {
        return 0;
    }
    return SimQueueInput(device, report, static_cast<uint32_t>(length)) ? 1 : 0;
}

int LbSimPackInput(int model, const unsigned char* bytes, int length, int flags,
                   unsigned char* reports, int capacity) {
    int indexBit = (flags & LB_SIM_PACK_INDEX_ONE) != 0 ? 1 : 0;
    return SimPackInput(model, bytes, length, (flags & LB_SIM_PACK_ACK) != 0, &indexBit, reports,
                        capacity);
}

int LbSimFeedBytes(int id, const unsigned char* bytes, int length, int flags) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr || !device->plugged || device->model == 0) {
        return -1;
    }
    static unsigned char packed[LB_SIM_INPUT_QUEUE * LB_SIM_MAX_REPORT];  // under the lock
    int room = LB_SIM_INPUT_QUEUE - device->inputCount;
    int indexBit = device->nextIndexBit;
    int count = SimPackInput(device->model, bytes, length, (flags & LB_SIM_PACK_ACK) != 0,
                             &indexBit, packed, room * static_cast<int>(device->readSize));
    if (count < 0) {
        return -1;
    }
    device->nextIndexBit = indexBit;
    for (int i = 0; i < count; ++i) {
        SimQueueInput(device, packed + i * static_cast<int>(device->readSize), device->readSize);
    }
    return count;
}

int LbSimFailReads(int id, uint32_t errorCode) {
    if (errorCode == PLAT_ERROR_SUCCESS) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr) {
        return -1;
    }
    return SimCompletePending(static_cast<int>(device - g_simInterfaces), nullptr, true, errorCode);
}

int LbSimWaitReading(int id, int timeoutMs) {
    return WaitFor(id, timeoutMs,
                   [](SimInterface* device) {
                       return SimPendingReads(static_cast<int>(device - g_simInterfaces)) > 0;
                   })
               ? 1
               : 0;
}

int LbSimWaitInputTaken(int id, int timeoutMs) {
    return WaitFor(id, timeoutMs, [](SimInterface* device) { return device->inputCount == 0; }) ? 1
                                                                                                : 0;
}

int LbSimOutputCount(int id) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    return device != nullptr ? device->outputCount : -1;
}

int LbSimTakeOutput(int id, LbSimOutputReport* out, int capacity) {
    if (out == nullptr || capacity < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr) {
        return -1;
    }
    int taken = 0;
    while (taken < capacity && device->outputCount > 0) {
        out[taken++] = device->output[device->outputHead];
        device->outputHead = (device->outputHead + 1) % LB_SIM_OUTPUT_LOG;
        --device->outputCount;
    }
    return taken;
}

int LbSimWaitOutput(int id, int count, int timeoutMs) {
    WaitFor(id, timeoutMs, [count](SimInterface* device) { return device->outputCount >= count; });
    return LbSimOutputCount(id);
}

int LbSimSetAckMode(int id, int mode, int delayMs) {
    if ((mode != LB_SIM_ACK_SILENT && mode != LB_SIM_ACK_EACH) || delayMs < 0 || delayMs > 60000) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr) {
        return 0;
    }
    device->ackMode = mode;
    device->ackDelayMs = delayMs;
    return 1;
}

int LbSimSetWriteMode(int id, int mode, uint32_t errorCode, int times) {
    bool needsError = mode == LB_SIM_WRITE_FAIL_AT_ONCE || mode == LB_SIM_WRITE_FAIL_LATER;
    if (mode < LB_SIM_WRITE_NORMAL || mode > LB_SIM_WRITE_GONE || times < 0 ||
        (needsError && errorCode == PLAT_ERROR_SUCCESS)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* device = SimFindInterface(id);
    if (device == nullptr) {
        return 0;
    }
    device->writeMode = mode;
    device->writeError = errorCode;
    device->writeTimes = mode == LB_SIM_WRITE_NORMAL ? 0 : times;
    return 1;
}

}  // extern "C"
