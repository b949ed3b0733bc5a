/* SPDX-License-Identifier: MIT */
/* Plays a short session on a simulated box for a host program linked with it, which stays
 * unchanged: a constructor starts the player before the host's main runs. The box is plugged
 * at once and found by the library's first detection after the host starts it. */
#define _DEFAULT_SOURCE /* usleep */
#include <pthread.h>
#include <unistd.h>

#include "linebox_sim.h"

/* Events follow each other as on a line, a little apart: the host reads each text in its
 * handler of the event. */
static void Settle(int box) {
    LbSimWaitInputTaken(box, 5000);
    usleep(150 * 1000);
}

static void* Play(void* unused) {
    (void)unused;
    int box = LbSimPlugBox(1);
    if (box <= 0 || LbSimWaitReading(box, 10000) != 1) {
        return NULL;
    }
    /* The reader starts just before the watch window posts event 1: give that post time to
     * go out, so that the host sees the box before its first frame. */
    usleep(300 * 1000);
    static const unsigned char serial[] = {0xFF, 0x03, 0x84, 0xAB, 0x12};
    LbSimSendRing(box);
    Settle(box);
    LbSimSendCallerId(box, "12251430", "13800555"); /* 25 December 14:30 */
    Settle(box);
    LbSimSendDtmf(box, '#');
    Settle(box);
    LbSimSendFrame(box, serial, sizeof serial); /* the box's serial number "AB12" */
    Settle(box);
    LbSimUnplug(box);
    return NULL;
}

__attribute__((constructor)) static void StartSession(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Play, NULL) == 0) {
        pthread_detach(thread);
    }
}
