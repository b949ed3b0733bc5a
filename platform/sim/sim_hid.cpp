// SPDX-License-Identifier: MIT
// Enumeration, opening and identity of the simulated interfaces: the HID half of platform.h
// that does not move reports.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/sim/sim_state.h"

namespace {

// The slot of the plugged interface at this place in plug order (ids grow with every plug),
// or -1.
int PluggedSlotAt(int memberIndex) {
    int order[LB_SIM_MAX_INTERFACES];
    int count = 0;
    for (int slot = 0; slot < LB_SIM_MAX_INTERFACES; ++slot) {
        if (g_simInterfaces[slot].id == 0 || !g_simInterfaces[slot].plugged) {
            continue;
        }
        int place = count++;
        while (place > 0 && g_simInterfaces[order[place - 1]].id > g_simInterfaces[slot].id) {
            order[place] = order[place - 1];
            --place;
        }
        order[place] = slot;
    }
    return memberIndex < count ? order[memberIndex] : -1;
}

// The interface behind a handle while it is plugged; otherwise sets the last error.
SimInterface* PluggedInterface(PlatDevice device) {
    SimInterface* found = SimHandleInterface(static_cast<SimHandle*>(device));
    if (found == nullptr || !found->plugged) {
        PlatSetLastError(PLAT_ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return found;
}

void RunHook(const std::atomic<void (*)()>& slot) {
    void (*hook)() = slot.load();
    if (hook != nullptr) {
        hook();
    }
}

void RunEnumerationHook() {
    RunHook(g_simEnumerationHook);
}

// A copy of the interface's path, or null when it cannot be read. Under g_simLock.
char* CopyPathOf(const SimInterface& device) {
    if ((device.faults & LB_SIM_FAULT_PATH_UNREADABLE) != 0) {
        return nullptr;
    }
    size_t size = std::strlen(device.path) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, device.path, size);
    }
    return copy;
}

}  // namespace

std::atomic<void (*)()> g_simEnumerationHook{nullptr};
std::atomic<void (*)()> g_simEnumerationTakenHook{nullptr};

bool PlatHidInterfacePaths(char*** paths, int* count) {
    if (paths == nullptr || count == nullptr) {
        return false;
    }
    *paths = nullptr;
    *count = 0;
    RunEnumerationHook();
    auto* list = static_cast<char**>(std::calloc(LB_SIM_MAX_INTERFACES, sizeof(char*)));
    if (list == nullptr) {
        return false;
    }
    int found = 0;
    {
        std::lock_guard<std::mutex> hold(g_simLock);
        for (int slot = PluggedSlotAt(found); slot >= 0; slot = PluggedSlotAt(found)) {
            list[found++] = CopyPathOf(g_simInterfaces[slot]);
        }
    }
    RunHook(g_simEnumerationTakenHook);
    *paths = list;
    *count = found;
    return true;
}

PlatDevice PlatHidOpen(const char* path, bool forWriting) {
    if (path == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    for (int slot = 0; slot < LB_SIM_MAX_INTERFACES; ++slot) {
        SimInterface& device = g_simInterfaces[slot];
        if (device.id == 0 || !device.plugged || std::strcmp(device.path, path) != 0) {
            continue;
        }
        uint32_t refused = forWriting ? LB_SIM_FAULT_OPEN_WRITE : LB_SIM_FAULT_OPEN_READ;
        if ((device.faults & refused) != 0) {
            PlatSetLastError(PLAT_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        SimHandle* handle =
            new (std::nothrow) SimHandle{kSimHandleMagic, slot, device.id, forWriting};
        if (handle == nullptr) {
            PlatSetLastError(PLAT_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        ++device.openHandles;
        g_simChanged.notify_all();
        return handle;
    }
    PlatSetLastError(PLAT_ERROR_FILE_NOT_FOUND);
    return nullptr;
}

void PlatHidClose(PlatDevice device) {
    SimHandle* handle = static_cast<SimHandle*>(device);
    std::lock_guard<std::mutex> hold(g_simLock);
    if (!SimValidHandle(handle)) {
        return;
    }
    // Closing a file handle ends its transfers; their records must not point at it after.
    SimCompletePending(handle->slot, handle, false, PLAT_ERROR_OPERATION_ABORTED);
    SimInterface* owner = SimHandleInterface(handle);
    if (owner != nullptr && --owner->openHandles == 0 && owner->forgotten) {
        std::memset(static_cast<void*>(owner), 0, sizeof *owner);
    }
    handle->magic = 0;
    delete handle;
    g_simChanged.notify_all();
}

bool PlatHidAttributes(PlatDevice device, uint16_t* vendorId, uint16_t* productId) {
    if (device == nullptr || vendorId == nullptr || productId == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* found = PluggedInterface(device);
    if (found == nullptr) {
        return false;
    }
    if ((found->faults & LB_SIM_FAULT_ATTRIBUTES) != 0) {
        PlatSetLastError(PLAT_ERROR_GEN_FAILURE);
        return false;
    }
    *vendorId = found->vendorId;
    *productId = found->productId;
    return true;
}

bool PlatHidUsagePage(PlatDevice device, uint16_t* usagePage) {
    if (device == nullptr || usagePage == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> hold(g_simLock);
    SimInterface* found = PluggedInterface(device);
    if (found == nullptr) {
        return false;
    }
    if ((found->faults & LB_SIM_FAULT_CAPABILITIES) != 0) {
        PlatSetLastError(PLAT_ERROR_GEN_FAILURE);
        return false;
    }
    *usagePage = found->usagePage;
    return true;
}

bool PlatHidGone(PlatDevice device) {
    std::lock_guard<std::mutex> hold(g_simLock);
    SimHandle* handle = static_cast<SimHandle*>(device);
    if (!SimValidHandle(handle)) {
        return false;
    }
    SimInterface* found = SimHandleInterface(handle);
    return found == nullptr || !found->plugged;
}
