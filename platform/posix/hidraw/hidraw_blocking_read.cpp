// SPDX-License-Identifier: MIT
// The blocking read (see hidraw_device.h). A read that waits for the node first pays for two
// system calls per report, and the read after the wake is dear on hidraw; hidraw has no
// non-blocking read that io_uring could make without a worker thread either. So the reading
// thread blocks in a plain read() of the node, and this is how it is made to stop:
//   - the thread makes a small io_uring of its own (no DEFER_TASKRUN, no SINGLE_ISSUER) and
//     submits one poll on a stop eventfd;
//   - while the read waits, an event watch (posix_internal.h) on the transfer's stop events
//     and its cancel is armed; firing it sets O_NONBLOCK on the file and writes the stop
//     eventfd;
//   - the poll's completion runs as task work on the reading thread, which ends the sleep in
//     the read; the kernel restarts the read, which now sees O_NONBLOCK and returns EAGAIN.
// No signal, handler or signal mask is involved. O_NONBLOCK is a flag of the open file, which
// a write handle of the same path shares (hid_hidraw.cpp); hidraw's write never looks at it,
// and every read that must not wait sets it back first (HidrawMakeReadsNonBlocking).
// Where io_uring is refused (a seccomp filter or kernel.io_uring_disabled give EPERM, an old
// kernel ENOSYS) or the library was built without liburing, the wait answers -1 and the
// reader waits on the node's descriptor and then reads, as before.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(LINEBOX_HAVE_LIBURING)
#include <liburing.h>
#endif

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_device.h"

constexpr int kMostStopEvents = kPosixMaxWaitHandles;

struct HidrawBlockingRead {
    PosixEventWatch watch;  // first: fire() finds the record from it
    uint32_t owner = 0;     // the thread whose ring this is: its poll wakes only that thread
    bool refused = false;   // io_uring cannot be had: every wait answers -1
    int stopFd = -1;
    int fd = -1;  // the device's file while a read waits in place
    unsigned char* stash = nullptr;
    uint32_t stashCapacity = 0;
#if defined(LINEBOX_HAVE_LIBURING)
    io_uring ring{};
    bool ringMade = false;
#endif
};

namespace {

std::atomic<bool> g_refusalReported{false};

void ReportRefusal(int error) {
    if (g_refusalReported.exchange(true)) {
        return;
    }
    char line[160];
    std::snprintf(line, sizeof(line),
                  "hidraw: io_uring refused (errno %d); readers wait on the node, then read\n",
                  error);
    PlatDebugOutput(line);
}

// F_SETFL sets O_APPEND, O_ASYNC, O_DIRECT and O_NOATIME too; the backend uses none of them.
bool SetNonBlocking(int fd, bool nonBlocking) {
    return fcntl(fd, F_SETFL, nonBlocking ? O_NONBLOCK : 0) == 0;
}

void Fire(PosixEventWatch* watch) {
    auto* read = reinterpret_cast<HidrawBlockingRead*>(watch);
    SetNonBlocking(read->fd, true);
    uint64_t one = 1;
    ssize_t written = write(read->stopFd, &one, sizeof(one));
    (void)written;  // at its limit the eventfd is readable all the same
}

#if defined(LINEBOX_HAVE_LIBURING)

// Submits the poll on the stop eventfd; false when the ring does not take it.
bool ArmPoll(HidrawBlockingRead* read) {
    io_uring_sqe* entry = io_uring_get_sqe(&read->ring);
    if (entry == nullptr) {
        return false;
    }
    io_uring_prep_poll_add(entry, read->stopFd, POLLIN);
    return io_uring_submit(&read->ring) == 1;
}

// On the reading thread: the ring and its armed poll. The error when refused.
int MakeRing(HidrawBlockingRead* read) {
    if (PlatFaultHit(PLAT_FAULT_IO_URING)) {
        return EPERM;
    }
    read->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read->stopFd < 0) {
        return errno;
    }
    int made = io_uring_queue_init(4, &read->ring, 0);
    if (made < 0) {
        return -made;
    }
    read->ringMade = true;
    return ArmPoll(read) ? 0 : EINVAL;
}

// A poll that completed (a stop that fired earlier) is armed again, with the stop eventfd
// cleared first. No system call while the poll is still armed.
bool RearmIfCompleted(HidrawBlockingRead* read) {
    // Nearly every report finds the poll still armed; the ring's counts tell so without the
    // library's look for a completion. One poll cannot overflow the ring.
    if (io_uring_cq_ready(&read->ring) == 0) {
        return true;
    }
    io_uring_cqe* completion = nullptr;
    if (io_uring_peek_cqe(&read->ring, &completion) != 0 || completion == nullptr) {
        return true;
    }
    uint64_t value;
    ssize_t got = ::read(read->stopFd, &value, sizeof(value));
    (void)got;  // EAGAIN: already clear
    io_uring_cqe_seen(&read->ring, completion);
    return ArmPoll(read);
}

// After a watch fired while the read was leaving: waits for the poll's completion here, so
// that its task work cannot end a wait of the caller's elsewhere on this thread.
void AbsorbStopWake(HidrawBlockingRead* read) {
    io_uring_cqe* completion = nullptr;
    int waited;
    do {
        waited = io_uring_wait_cqe(&read->ring, &completion);
    } while (waited == -EINTR);
}

void FreeRing(HidrawBlockingRead* read) {
    if (read->ringMade) {
        io_uring_queue_exit(&read->ring);
        read->ringMade = false;
    }
}

#else

int MakeRing(HidrawBlockingRead*) {
    return ENOSYS;  // built without liburing
}
bool RearmIfCompleted(HidrawBlockingRead*) {
    return false;
}
void AbsorbStopWake(HidrawBlockingRead*) {}
void FreeRing(HidrawBlockingRead*) {}

#endif

void FreeStop(HidrawBlockingRead* read) {
    FreeRing(read);
    if (read->stopFd >= 0) {
        close(read->stopFd);
        read->stopFd = -1;
    }
}

// The poll's completion wakes the thread that submitted it, so the ring belongs to the thread
// that waits; a transfer waited on by another thread than before gets a new one (no wait of
// the other is under way: one thread at a time uses a transfer).
void MakeStopFor(HidrawBlockingRead* read, uint32_t thread) {
    FreeStop(read);
    read->owner = thread;
    int error = MakeRing(read);
    if (error != 0) {
        FreeStop(read);
        read->refused = true;
        ReportRefusal(error);
    }
}

// The transfer's record, made on first use. Null when this thread cannot wait in place.
HidrawBlockingRead* ReadyRecord(PlatTransfer* transfer) {
    HidrawBlockingRead* read = transfer->blocking.load();
    uint32_t thread = PlatCurrentThreadId();
    if (read == nullptr) {
        read = new (std::nothrow) HidrawBlockingRead{};
        if (read == nullptr) {
            return nullptr;
        }
        read->watch.fire = Fire;
        MakeStopFor(read, thread);
        transfer->blocking.store(read);
    } else if (!read->refused && read->owner != thread) {
        MakeStopFor(read, thread);
    }
    return read->refused ? nullptr : read;
}

bool HasStash(HidrawBlockingRead* read, uint32_t length) {
    return HidrawGrowBuffer(&read->stash, &read->stashCapacity, length);
}

// Index from 1 of the first set event, 0 for none; -1 when one is not a manual-reset event.
int FirstSetEvent(PosixWaitable* const* events, int count) {
    for (int i = 0; i < count; ++i) {
        bool manual = false;
        if (PosixManualEventIsSet(events[i], &manual)) {
            return i + 1;
        }
        if (!manual) {
            return -1;
        }
    }
    return 0;
}

// Completes the transfer with what a read gave; false when nothing was there (EAGAIN).
bool Complete(PlatTransfer* transfer, HidrawBlockingRead* read) {
    uint32_t count = 0;
    int error = 0;
    switch (HidrawReadReport(transfer->readDevice, read->stash, transfer->length, &count, &error)) {
        case kGotReport:
            transfer->doneCount = count;
            transfer->stashed = true;
            transfer->state.store(kTransferDone);
            return true;
        case kReadFailed:
            transfer->failure = HidrawWindowsError(error);
            transfer->state.store(kTransferFailed);
            return true;
        case kNoReport:
            break;
    }
    return false;
}

// With the watch armed: reads until a report, a failure, a cancel or a set event.
int ReadUntilStopped(PlatTransfer* transfer, HidrawBlockingRead* read, PosixWaitable* const* events,
                     int count) {
    HidrawDevice* device = transfer->readDevice;
    for (;;) {
        if (transfer->cancelled.load()) {
            return 0;  // the transfer is signalled; its finish reports the cancel
        }
        int set = FirstSetEvent(events, count);
        if (set > 0) {
            // A report already waiting still comes first, as in a wait on the descriptors.
            HidrawMakeReadsNonBlocking(device);
            return Complete(transfer, read) ? 0 : set;
        }
        if (!device->fileBlocking) {
            // Blocking first, then the flags again: a stop that set O_NONBLOCK before this is
            // seen in its flag; one after it leaves O_NONBLOCK for the read.
            if (!SetNonBlocking(device->fd, false)) {
                return -1;
            }
            device->fileBlocking = true;
            continue;
        }
        if (!RearmIfCompleted(read)) {
            return -1;
        }
        if (Complete(transfer, read)) {
            return 0;
        }
        // EAGAIN: a stop made the file non-blocking; the loop finds out which.
        device->fileBlocking = false;
    }
}

}  // namespace

int HidrawWaitInPlace(PosixWaitable* waitable, PosixWaitable* const* events, int count) {
    auto* transfer = reinterpret_cast<PlatTransfer*>(waitable);
    HidrawDevice* device = transfer->readDevice;
    if (transfer->state.load() != kTransferPending || transfer->writing || device == nullptr ||
        device->filterReports || count > kMostStopEvents || FirstSetEvent(events, count) < 0) {
        return -1;
    }
    HidrawBlockingRead* read = ReadyRecord(transfer);
    if (read == nullptr || !HasStash(read, transfer->length)) {
        return -1;
    }
    read->fd = device->fd;
    if (!PosixEventWatchLists(&read->watch, events, count)) {
        PosixListEventWatch(&read->watch, events, count);
    }
    PosixArmEventWatch(&read->watch);
    int answer = ReadUntilStopped(transfer, read, events, count);
    if (PosixDisarmEventWatch(&read->watch)) {
        AbsorbStopWake(read);
    }
    if (answer < 0) {
        HidrawMakeReadsNonBlocking(device);
    }
    return answer;
}

void HidrawTakeStash(PlatTransfer* transfer) {
    HidrawBlockingRead* read = transfer->blocking.load();
    if (transfer->stashed && read != nullptr) {
        std::memcpy(transfer->buffer, read->stash, transfer->doneCount);
    }
    transfer->stashed = false;
}

void HidrawEndBlockingRead(PlatTransfer* transfer) {
    HidrawBlockingRead* read = transfer->blocking.load();
    if (read != nullptr) {
        PosixFireEventWatch(&read->watch);
    }
}

void HidrawDestroyBlockingRead(PlatTransfer* transfer) {
    HidrawBlockingRead* read = transfer->blocking.exchange(nullptr);
    if (read == nullptr) {
        return;
    }
    PosixUnlistEventWatch(&read->watch);
    FreeStop(read);
    delete[] read->stash;
    delete read;
}

void HidrawMakeReadsNonBlocking(HidrawDevice* device) {
    if (device->fileBlocking && SetNonBlocking(device->fd, true)) {
        device->fileBlocking = false;
    }
}
