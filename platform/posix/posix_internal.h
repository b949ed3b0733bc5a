// Pieces the posix backend files share with each other.
#ifndef LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
#define LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H

#include "platform/platform.h"

// The message pump's posting and window test, bound into the replaceable-call table.
int PosixPostMessage(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int PosixIsWindow(PlatWindow window);

#endif  // LINEBOX_PLATFORM_POSIX_POSIX_INTERNAL_H
