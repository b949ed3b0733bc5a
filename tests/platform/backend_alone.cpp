// SPDX-License-Identifier: MIT
// Linked with one backend set and nothing of the library: every object of the set is in the
// program, so a backend file that calls up into the library (an export, a core function)
// leaves an undefined reference and this program does not link. Running it only shows that the
// backend starts on its own.
#include "platform/platform.h"

int main() {
    PlatSleep(0);
    return PlatGetLastError() == PLAT_ERROR_SUCCESS ? 0 : 1;
}
