/* SPDX-License-Identifier: MIT */
/* A Linux host: starts the library with a window, pumps its messages and prints every event.
 * Build: cc -std=c11 host.c -I include -L build -llinebox -o host */
#include <stdio.h>

#include "linebox.h"
#include "linebox_posix.h"

/* Events 14, 24, 25 and 26 carry "MMDDHHMM" and then the number. */
static void PrintText(uintptr_t code, const unsigned char* text, int n) {
    if (code != LB_EVT_MANUFACTURER_CODE && code != LB_EVT_SERIAL_NUMBER &&
        n >= LB_TEXT_DATE_STAMP_LENGTH) {
        printf("  date %.2s-%.2s %.2s:%.2s  number \"%.*s\"", (const char*)text,
               (const char*)text + 2, (const char*)text + 4, (const char*)text + 6,
               n - LB_TEXT_DATE_STAMP_LENGTH, (const char*)text + LB_TEXT_DATE_STAMP_LENGTH);
    } else {
        printf("  text \"%.*s\"", n, (const char*)text);
    }
}

static intptr_t LINEBOX_CALL HostProc(LbWindow w, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    (void)w;
    if (msg != LINEBOX_EVENT_MESSAGE) { /* 0x070B: wParam event code, lParam value */
        return 0;
    }
    printf("event %u value %ld", (unsigned)wParam, (long)lParam);
    switch (wParam) {
        case LB_EVT_INCOMING_CALL:
        case LB_EVT_MISSED_CALL_UPLOAD:
        case LB_EVT_ANSWERED_CALL_UPLOAD:
        case LB_EVT_DIALLED_NUMBER_UPLOAD:
        case LB_EVT_MANUFACTURER_CODE:
        case LB_EVT_SERIAL_NUMBER: {
            unsigned char text[LB_TEXT_CAPACITY]; /* no terminating zero */
            int n = ReadCallId(text);             /* in the handler: this event's text */
            PrintText(wParam, text, n);
            break;
        }
        case LB_EVT_OFFHOOK_DTMF:
            if (lParam <= 9) {
                printf("  digit %ld", (long)lParam);
            } else if (lParam == LB_DTMF_STAR || lParam == LB_DTMF_HASH) {
                printf("  key %c", lParam == LB_DTMF_STAR ? '*' : '#');
            }
            break;
        case LB_EVT_DEVICE_REMOVED: /* this host ends when its box goes */
            LbPostQuitMessage(0);
            break;
        default:
            break;
    }
    printf("\n");
    fflush(stdout);
    return 0;
}

int main(void) {
    LbWindow window = LbCreateWindow(HostProc, NULL);
    if (window == NULL) {
        return 1;
    }
    int started = InitQKUsb(0, window);
    if (started != 1) {
        fprintf(stderr, "InitQKUsb returned %d (cause %u, LbStartError of linebox.h)\n", started,
                (unsigned)LbLastError());
        EndQKUsb(); /* a 0 still holds the claim */
        LbDestroyWindow(window);
        return 1;
    }
    LbMessage m;
    while (LbGetMessage(&m) == 1) { /* 0 after LbPostQuitMessage */
        LbDispatchMessage(&m);
    }
    EndQKUsb();
    LbDestroyWindow(window);
    return 0;
}
