// SPDX-License-Identifier: MIT
// Pieces the posix backend files share with each other (and with the simulated box and the
// hidraw backend, which build on them).
#ifndef LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
#define LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Every waitable handle of the posix backend (events, threads, transfer completions) starts
// with this header. PlatWaitAny polls `fd` for `pollEvents`, and `secondFd` for POLLIN when it
// holds one; the handle counts as signalled when poll reports any of them, or POLLHUP/POLLERR.
// Events are eventfds: set = readable. The second descriptor lets a transfer be ready on its
// device's own descriptor or its wake-up alike, without a nested poll set between them.
//
// A backend that makes its own waitable (a transfer completion, say) fills the header with
// kind kPosixTransfer, its fd and the poll bits that mean "ready", hands out its address and
// closes it itself: PlatCloseHandle refuses that kind. The fd must stay open while a
// PlatWaitAny may use it.
constexpr uint32_t kPosixWaitableMagic = 0x4C425741;  // "LBWA"
enum PosixHandleKind : int {
    kPosixEvent = 1,
    kPosixThread = 2,
    kPosixMutex = 3,
    kPosixTransfer = 4,
};
struct PosixWaitable;
// A transfer that can wait for its completion and for a set of events in one blocking call
// (the hidraw read, see hidraw/hidraw_blocking_read.cpp) gives its header this call, and
// PlatWaitSetWait uses it for a wait without a time-out instead of waiting on descriptors.
// `events` are manual-reset events. Returns 0 when the transfer completed (or was
// cancelled), k >= 1 when events[k - 1] is set, -1 when it cannot wait so (the set then waits
// on the descriptors as usual).
using PosixWaitInPlace = int (*)(PosixWaitable* transfer, PosixWaitable* const* events, int count);

struct PosixWaitable {
    uint32_t magic;
    int kind;
    int fd;
    short pollEvents;
    int secondFd = -1;                       // -1: none
    PosixWaitInPlace waitInPlace = nullptr;  // transfers only; null: none
};

// The most handles one PlatWaitAny takes (as MAXIMUM_WAIT_OBJECTS on Windows).
constexpr int kPosixMaxWaitHandles = 64;

// Events, threads and claims are reached through a handle table, as kernel objects are on
// Windows: a handle names a table entry and its generation, never the object's memory. Every
// operation on a handle holds a use of its entry while it touches the object; a close marks
// the entry closed at once (later lookups fail, the value is never valid again) and the object
// is closed when the last use ends. So a close while another thread waits on, sets or polls
// the same handle is safe, and a stale or forged handle is refused instead of followed.
//
// Waitables of other backends (transfer completions) are handed out as plain addresses of
// their headers; PosixHandleUse takes those as they are, and they belong to their backend.

// Enters a new object into the table. Null when the table is full (last error set); the caller
// still owns the object then.
PlatHandle PosixNewHandle(PosixWaitable* object);

// One use of a handle: the header of the object it names, or null for null, a closed handle,
// a value that names nothing, or a foreign pointer. The object stays valid while the use lasts.
class PosixHandleUse {
public:
    explicit PosixHandleUse(PlatHandle handle);
    ~PosixHandleUse();
    PosixHandleUse(const PosixHandleUse&) = delete;
    PosixHandleUse& operator=(const PosixHandleUse&) = delete;
    PosixWaitable* get() const { return waitable_; }

private:
    PlatHandle handle_;
    PosixWaitable* waitable_;
    bool counted_;  // a table entry's use, to be given back
};

// Closes a handle of the table; false for any other value or a handle closed already.
bool PosixCloseTableHandle(PlatHandle handle);

// Handles in the table now; for tests that check nothing is left open.
int PosixHandlesInUse();

// The calling thread's system id (gettid), asked of the system once per thread.
uint32_t PlatCurrentThreadId();

// Milliseconds of CLOCK_MONOTONIC, without wrapping; for deadlines.
uint64_t PosixMonotonicMs();

// What is left of a wait's time, as poll() and epoll_wait() take it: -1 without a time-out.
// Only a wait with a time-out reads the clock, which can be a system call of its own.
class PosixWaitTime {
public:
    explicit PosixWaitTime(uint32_t timeoutMs)
        : forever_(timeoutMs == PLAT_INFINITE),
          deadline_(forever_ ? 0 : PosixMonotonicMs() + timeoutMs) {}
    int LeftMs() const {
        if (forever_) {
            return -1;
        }
        uint64_t now = PosixMonotonicMs();
        return now >= deadline_ ? 0 : static_cast<int>(deadline_ - now);
    }

private:
    bool forever_;
    uint64_t deadline_;
};

// The longest runtime directory used: the files in it have paths of up to 600 characters,
// and this leaves room for their names. A longer $XDG_RUNTIME_DIR is passed over.
constexpr size_t kPosixRuntimeDirectoryLongest = 400;
// The per-user runtime directory (see runtime_dir.cpp); false when none is safe to use.
bool PosixRuntimeDirectory(char* buffer, size_t capacity);
// <runtime directory>/<name><suffix>. false for a name with '/' or "..", or when it does not fit.
bool PosixRuntimeFilePath(const char* name, const char* suffix, char* buffer, size_t capacity);

// The objects behind the table, closed when their handle is closed and no use is left.
bool PosixCloseEvent(PosixWaitable* waitable);
bool PosixCloseThread(PosixWaitable* waitable);
bool PosixCloseMutex(PosixWaitable* waitable);

// True for an event that is set, read from its word (no system call); *manual tells whether
// the handle is an event (every event is manual-reset) at all.
bool PosixManualEventIsSet(const PosixWaitable* waitable, bool* manual);

// ---- Event watches ----------------------------------------------------------------------
// A thread about to block in a call that no event can end (the hidraw read) arms a watch on
// the events that must end it. Setting one of them while the watch is armed fires it before
// the event's descriptor becomes readable, and the watch's `fire` makes the call return. The
// watch stays listed from one call to the next, so that arming and disarming it per call
// cost an atomic each; a fire runs under the watch lock, and disarming waits out a fire under
// way, so once PosixDisarmEventWatch has returned the watch touches nothing of the call.
// `fire` must neither wait nor take another lock.
enum : int {
    kPosixWatchIdle = 0,
    kPosixWatchArmed = 1,
    kPosixWatchFiring = 2,
    kPosixWatchFired = 3
};
struct PosixEventWatch {
    void (*fire)(PosixEventWatch* watch);
    // Compared by address only, never followed: an event closed meanwhile is harmless.
    PosixWaitable* events[kPosixMaxWaitHandles] = {};
    int count = 0;
    std::atomic<int> state{kPosixWatchIdle};
    bool listed = false;  // under the watch lock
    PosixEventWatch* next = nullptr;
};
// Lists the watch with these events (again when they changed). Not while it is armed.
void PosixListEventWatch(PosixEventWatch* watch, PosixWaitable* const* events, int count);
// Takes the watch off the list; before its memory goes.
void PosixUnlistEventWatch(PosixEventWatch* watch);
// True when the watch is listed with exactly these events.
bool PosixEventWatchLists(const PosixEventWatch* watch, PosixWaitable* const* events, int count);
void PosixArmEventWatch(PosixEventWatch* watch);
// Disarms the watch; true when it fired while armed.
bool PosixDisarmEventWatch(PosixEventWatch* watch);
// Fires the watch now if it is armed (a cancel from another thread).
void PosixFireEventWatch(PosixEventWatch* watch);
// For PlatSetEvent, after the event's word says set and before its descriptor does: fires
// every armed watch that lists the event.
void PosixFireWatchesOf(const PosixWaitable* event);

// The message pump's posting and window test, bound into the replaceable-call table.
int PosixPostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int PosixIsWindow(PlatWindow window);

#endif  // LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
