// SPDX-License-Identifier: MIT
// Wait sets on Windows: WaitForMultipleObjects costs the same whichever way the handles come,
// so a set only keeps a copy of them.
#include <new>

#include "platform/win32/win32_internal.h"

struct PlatWaitSetRecord {
    int count;
    PlatHandle handles[MAXIMUM_WAIT_OBJECTS];
};

PlatWaitSet PlatCreateWaitSet(const PlatHandle* handles, int count) {
    if (handles == nullptr || count <= 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* set =
        PlatFaultHit(PLAT_FAULT_WAIT_SET) ? nullptr : new (std::nothrow) PlatWaitSetRecord{};
    if (set == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    set->count = count;
    for (int i = 0; i < count; ++i) {
        if (handles[i] == nullptr) {
            delete set;
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        set->handles[i] = handles[i];
    }
    return set;
}

int PlatWaitSetWait(PlatWaitSet set, uint32_t timeoutMs) {
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    return PlatWaitAny(set->handles, set->count, timeoutMs);
}

bool PlatWaitSetAnySet(PlatWaitSet set, int first) {
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (int i = first < 0 ? 0 : first; i < set->count; ++i) {
        if (PlatEventIsSet(set->handles[i])) {
            return true;
        }
    }
    return false;
}

void PlatDestroyWaitSet(PlatWaitSet set) {
    delete set;
}
