// Pieces the posix backend files share with each other (and with the simulated box and the
// hidraw backend, which build on them).
#ifndef LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
#define LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H

#include <poll.h>

#include <cstdint>

#include "platform/platform.h"

// Every waitable handle of the posix backend (events, threads, transfer completions) starts
// with this header. PlatWaitAny polls `fd` for `pollEvents`; the handle counts as signalled
// when poll reports any of them, or POLLHUP/POLLERR. Events are eventfds: set = readable.
constexpr uint32_t kPosixWaitableMagic = 0x4C425741;   // "LBWA"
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
};

// The message pump's posting and window test, bound into the replaceable-call table.
int PosixPostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int PosixIsWindow(PlatWindow window);

// Posts WM_DEVICECHANGE (wParam 7 = DBT_DEVNODES_CHANGED, lParam 0) to every hidden window of
// the process, as the system does when devices come and go. Safe from any thread.
void PosixBroadcastDeviceChange();

#endif  // LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
