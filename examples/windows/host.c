/* A minimal Windows host of linebox.dll: makes a window, starts the library with it and
 * dispatches window messages on the same thread, printing the caller's number of every
 * incoming call. Link it with linebox.lib (MSVC) or -llinebox (MinGW); 32-bit and 64-bit.
 * The thread that calls InitQKUsb must dispatch window messages while the library runs. */
#include <stdio.h>
#include <windows.h>

#include "linebox.h"

static LRESULT CALLBACK HostProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == LINEBOX_EVENT_MESSAGE) { /* wParam: event code, lParam: value */
        if (wParam == LB_EVT_INCOMING_CALL) {
            unsigned char number[129];
            int n = ReadCallId(number); /* n characters of the caller's number */
            if (n < 0 || n > 128) {
                n = 0;
            }
            number[n] = '\0';
            printf("incoming call: %s\n", (const char*)number);
        } else {
            printf("event %u, value %ld\n", (unsigned)wParam, (long)lParam);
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
    if (InitQKUsb(0, window) != 1) {
        return 1;
    }
    MSG m;
    while (GetMessageA(&m, NULL, 0, 0) > 0) {
        DispatchMessageA(&m);
    }
    EndQKUsb();
    return 0;
}
