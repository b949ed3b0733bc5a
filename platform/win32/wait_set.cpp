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
        return nullptr;
    }
    auto* set = new (std::nothrow) PlatWaitSetRecord{};
    if (set == nullptr) {
        return nullptr;
    }
    set->count = count;
    for (int i = 0; i < count; ++i) {
        set->handles[i] = handles[i];
    }
    return set;
}

int PlatWaitSetWait(PlatWaitSet set, uint32_t timeoutMs) {
    return set != nullptr ? PlatWaitAny(set->handles, set->count, timeoutMs) : PLAT_WAIT_FAILED;
}

void PlatDestroyWaitSet(PlatWaitSet set) {
    delete set;
}
