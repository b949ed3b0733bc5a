// Placeholder until the message pump lands: no window exists yet.
#include "platform/posix/posix_internal.h"

int PosixPostMessage(PlatWindow, uint32_t, uintptr_t, intptr_t) {
    return 0;
}
int PosixIsWindow(PlatWindow) {
    return 0;
}
void PosixBroadcastDeviceChange() {}
