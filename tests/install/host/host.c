/* SPDX-License-Identifier: MIT */
/* A Linux host built outside the tree against an installed linebox (or the source tree as a
 * subproject). With LINEBOX_HOST_SIM it runs against the simulated box: it plugs a box, plays an
 * incoming call and prints the number the host reads back; exit 0 when the number arrived.
 * Without it, it starts the real library, pumps for a moment and stops. */
#include <stdio.h>
#include <string.h>

#include "linebox.h"
#include "linebox_posix.h"
#ifdef LINEBOX_HOST_SIM
#include "linebox_sim.h"
#endif

static int g_attached;
static char g_number[129];

static intptr_t LINEBOX_CALL HostProc(LbWindow w, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    (void)w;
    (void)lParam;
    if (msg == LINEBOX_EVENT_MESSAGE) {
        if (wParam == LB_EVT_DEVICE_INSERTED) {
            g_attached = 1;
        } else if (wParam == LB_EVT_INCOMING_CALL) {
            unsigned char number[128];
            int n = ReadCallId(number);
            if (n > 0 && n <= 128) {
                memcpy(g_number, number, (size_t)n);
                g_number[n] = '\0';
            }
        }
    }
    return 0;
}

/* Dispatches messages until *flag is set or about `ms` milliseconds have passed. */
static void PumpUntil(const int* flag, const char* text, int ms) {
    LbMessage m;
    for (int waited = 0; waited < ms && !(flag != NULL && *flag) && !(text && text[0]);
         waited += 10) {
        if (LbWaitMessage(10) == 1) {
            while (LbPeekMessage(&m) == 1) {
                LbDispatchMessage(&m);
            }
        }
    }
}

int main(void) {
    printf("linebox %s (header %d.%d.%d)\n", LINEBOX_VERSION, LINEBOX_VERSION_MAJOR,
           LINEBOX_VERSION_MINOR, LINEBOX_VERSION_PATCH);
    LbWindow window = LbCreateWindow(HostProc, NULL);
    if (window == NULL || InitQKUsb(0, window) != 1) {
        printf("the library did not start\n");
        return 1;
    }
    int status = 0;
#ifdef LINEBOX_HOST_SIM
    int box = LbSimPlugBox(1);
    PumpUntil(&g_attached, NULL, 5000);
    if (box <= 0 || !g_attached || LbSimWaitReading(box, 3000) != 1) {
        printf("the simulated box did not attach\n");
        status = 1;
    } else {
        /* An incoming call: caller-ID frame with date stamp 12-24 21:30 and number 13800555. */
        static const unsigned char call[] = {0xFF, 0x0B, 0xD1, 0x00, 0x16, 12,  24,
                                             21,   30,   0x13, 0x80, 0x05, 0x55};
        LbSimFeedBytes(box, call, (int)sizeof call, 0);
        PumpUntil(NULL, g_number, 5000);
        printf("incoming call: %s\n", g_number[0] ? g_number : "(none)");
        status = strstr(g_number, "13800555") != NULL ? 0 : 1;
    }
#else
    PumpUntil(NULL, NULL, 300);
    printf("started and stopped\n");
#endif
    EndQKUsb();
    LbDestroyWindow(window);
    return status;
}
