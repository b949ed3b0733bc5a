/* SPDX-License-Identifier: MIT */
/* A minimal Windows host of linebox.dll: makes a window, starts the library with it and
 * dispatches window messages on the same thread, printing every event, and the date stamp and
 * the caller's number of every incoming call; it ends when its box is removed. Link it with
 * linebox.lib (MSVC) or -llinebox (MinGW); 32-bit and 64-bit. The thread that calls InitQKUsb
 * must dispatch window messages while the library runs. */
#include <stdio.h>
#include <windows.h>

#include "linebox.h"

static LRESULT CALLBACK HostProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == LINEBOX_EVENT_MESSAGE) { /* wParam: event code, lParam: value */
        if (wParam == LB_EVT_INCOMING_CALL) {
            unsigned char text[LB_TEXT_CAPACITY]; /* no terminating zero */
            int n = ReadCallId(text); /* in the handler: this call's "MMDDHHMM" and number */
            if (n >= LB_TEXT_DATE_STAMP_LENGTH) {
                printf("incoming call: date %.2s-%.2s %.2s:%.2s, number %.*s\n", (const char*)text,
                       (const char*)text + 2, (const char*)text + 4, (const char*)text + 6,
                       n - LB_TEXT_DATE_STAMP_LENGTH,
                       (const char*)text + LB_TEXT_DATE_STAMP_LENGTH);
            } else {
                printf("incoming call without a number\n");
            }
        } else {
            printf("event %u, value %ld\n", (unsigned)wParam, (long)lParam);
            if (wParam == LB_EVT_DEVICE_REMOVED) { /* this host ends when its box goes */
                DestroyWindow(w);
            }
        }
        fflush(stdout);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wParam, lParam);
}

int main(void) {
    WNDCLASSA wc = {0};
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = "LineboxHost";
    RegisterClassA(&wc);
    HWND window = CreateWindowA("LineboxHost", "", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    int started = InitQKUsb(0, window);
    if (started != 1) {
        /* The cause: an LbStartError of linebox.h. */
        printf("InitQKUsb returned %d (cause %lu)\n", started, (unsigned long)GetLastError());
        EndQKUsb(); /* a 0 still holds the claim */
        return 1;
    }
    MSG m;
    while (GetMessageA(&m, NULL, 0, 0) > 0) {
        DispatchMessageA(&m);
    }
    EndQKUsb();
    return 0;
}
