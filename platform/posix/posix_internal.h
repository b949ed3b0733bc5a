// Pieces the posix backend files share with each other (and with the simulated box and the
// hidraw backend, which build on them).
#ifndef LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
#define LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H

#include <poll.h>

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
// kind kPosixTransfer, its fd and the poll bits that mean "ready", and closes it itself:
// PlatCloseHandle refuses that kind. The fd must stay open while a PlatWaitAny may use it.
constexpr uint32_t kPosixWaitableMagic = 0x4C425741;  // "LBWA"
enum PosixHandleKind : int {
    kPosixEvent = 1,
    kPosixThread = 2,
    kPosixMutex = 3,
    kPosixTransfer = 4,
};
struct PosixWaitable {
    uint32_t magic;
    int kind;
    int fd;
    short pollEvents;
    int secondFd = -1;  // -1: none
};

// Further Windows error numbers the backend leaves as the last error.
constexpr uint32_t kPosixErrorTooManyOpenFiles = 4;
constexpr uint32_t kPosixErrorNotEnoughMemory = 8;

// The most handles one PlatWaitAny takes (as MAXIMUM_WAIT_OBJECTS on Windows).
constexpr int kPosixMaxWaitHandles = 64;

// The header of a live handle of this backend, or null for null or a foreign pointer.
PosixWaitable* PosixWaitableOf(PlatHandle handle);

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

// The per-user runtime directory (see runtime_dir.cpp); false when none is safe to use.
bool PosixRuntimeDirectory(char* buffer, size_t capacity);
// <runtime directory>/<name><suffix>. false for a name with '/' or "..", or when it does not fit.
bool PosixRuntimeFilePath(const char* name, const char* suffix, char* buffer, size_t capacity);

// Handle kinds closed through PlatCloseHandle; each is false for a handle of another kind.
bool PosixCloseEvent(PosixWaitable* waitable);
bool PosixCloseThread(PosixWaitable* waitable);
bool PosixCloseMutex(PosixWaitable* waitable);

// An auto-reset event consumes its signal when a wait reports it: true when this caller took
// it (another waiter may have been first). Other kinds always give true.
bool PosixConsumeSignal(PosixWaitable* waitable);

// The message pump's posting and window test, bound into the replaceable-call table.
int PosixPostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int PosixIsWindow(PlatWindow window);

// Posts WM_DEVICECHANGE (wParam 7 = DBT_DEVNODES_CHANGED, lParam 0) to every hidden window of
// the process, as the system does when devices come and go. Safe from any thread.
void PosixBroadcastDeviceChange();

#endif  // LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
