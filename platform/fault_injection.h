// SPDX-License-Identifier: MIT
// Failures on demand for tests, in the manner of SQLite's test system calls. Armed with N and
// a set of kinds, the N-th failure point passed among those kinds fails as the system would
// refuse it (null, or false, with a last error); every point before and after it goes on as
// usual. A creation may pass more than one point: a posix event or thread is a system object
// and then a handle-table entry, and either can fail. A test walks N upwards through a piece
// of work until a run passes fewer than N points, checking each time that nothing was left
// behind and that the library went on.
//
// Unarmed, which is all a host ever sees (the calls are not exported), a point costs one
// atomic load. Points are counted on every thread alike.
#ifndef LINEBOX_PLATFORM_FAULT_INJECTION_H
#define LINEBOX_PLATFORM_FAULT_INJECTION_H

#include <cstdint>

enum : uint32_t {
    PLAT_FAULT_EVENT = 1u << 0,             // PlatCreateEvent, an event's further handle
    PLAT_FAULT_THREAD = 1u << 1,            // PlatCreateThread, a hidraw writer's thread
    PLAT_FAULT_TRANSFER = 1u << 2,          // PlatCreateTransfer
    PLAT_FAULT_WAIT_SET = 1u << 3,          // PlatCreateWaitSet
    PLAT_FAULT_SLOT_STORE_WRITE = 1u << 4,  // PlatSlotStoreSetDword
    PLAT_FAULT_IO_URING = 1u << 5,          // a hidraw reader's ring: refused as by seccomp
    PLAT_FAULT_ALL = (1u << 6) - 1,
};

// The nth (from 1) point among `kinds` from now on fails; the count starts again at 0.
void PlatFaultArm(int nth, uint32_t kinds);
// No creation fails any more; the count is kept for PlatFaultCounted.
void PlatFaultDisarm();
// Points of the armed kinds passed since the last arming.
int PlatFaultCounted();
// True when the armed point has come and was failed.
bool PlatFaultFired();

// For the backends' failure points: counts this one, and true when it is to fail.
bool PlatFaultHit(uint32_t kind);

#endif  // LINEBOX_PLATFORM_FAULT_INJECTION_H
