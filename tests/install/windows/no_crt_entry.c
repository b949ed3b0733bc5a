/* SPDX-License-Identifier: MIT */
/* The process entry of a host linked the MSVC way without a C runtime's startup code (none is
 * packaged for this build machine): runs main and ends the process with its result. */
#include <windows.h>

int main(void);

void __cdecl mainCRTStartup(void) {
    ExitProcess((UINT)main());
}
