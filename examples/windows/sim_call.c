/* SPDX-License-Identifier: MIT */
/* The Windows example host (host.c) playing a call on a simulated box: linked against
 * linebox-sim.dll in the place of linebox.dll, it plugs a box through the LbSim calls of
 * linebox_sim.h, which rings and sends a caller ID; the host prints them, and ends when the box
 * is unplugged.
 *   MinGW:      i686-w64-mingw32-gcc -I include examples/windows/sim_call.c -L x86 -llinebox-sim
 *   Visual C++: cl /I include examples\windows\sim_call.c x86\linebox-sim.lib
 * and put linebox-sim.dll beside the program. */
#define main HostMain
#include "host.c"
#undef main

#include "linebox_sim.h"

static DWORD WINAPI PlayCall(LPVOID unused) {
    (void)unused;
    int box = LbSimPlugBox(1);
    if (box <= 0 || LbSimWaitReading(box, 10000) != 1) {
        printf("the simulated box was not opened\n");
        ExitProcess(3);
    }
    Sleep(300); /* the box is read just before event 1 is posted: let the host see it first */
    LbSimSendRing(box);
    LbSimSendCallerId(box, "12242130", "13800555"); /* 24 December 21:30 */
    LbSimWaitInputTaken(box, 5000);
    Sleep(300); /* the host reads the caller ID in its handler before the box goes */
    LbSimUnplug(box);
    return 0;
}

int main(void) {
    HANDLE player = CreateThread(NULL, 0, PlayCall, NULL, 0, NULL);
    if (player == NULL) {
        printf("no thread\n");
        return 4;
    }
    int result = HostMain();
    WaitForSingleObject(player, 10000);
    CloseHandle(player);
    return result;
}
