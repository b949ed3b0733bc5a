/* Plays a short session on a simulated box for a host program linked with it, which stays
 * unchanged: a constructor starts the player before the host's main runs. The box is plugged
 * at once and found by the library's first detection after the host starts it. */
#define _DEFAULT_SOURCE /* usleep */
#include <pthread.h>
#include <unistd.h>

#include "linebox_sim.h"

/* Frames follow each other as on a line, a little apart: the host reads each text in its
 * handler of the event. */
static void Feed(int box, const unsigned char* frame, int length) {
    LbSimFeedBytes(box, frame, length, 0);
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
    static const unsigned char ring[] = {0xFF, 0x01, 0xE5};
    /* 25 December 14:30, number 13800555 */
    static const unsigned char callerId[] = {0xFF, 0x0B, 0xD1, 0x00, 0x16, 12,  25,
                                             14,   30,   0x13, 0x80, 0x05, 0x55};
    static const unsigned char hash[] = {0xFF, 0x02, 0xD8, 0x0B};
    static const unsigned char serial[] = {0xFF, 0x03, 0x84, 0xAB, 0x12};
    Feed(box, ring, sizeof ring);
    Feed(box, callerId, sizeof callerId);
    Feed(box, hash, sizeof hash);
    Feed(box, serial, sizeof serial);
    LbSimUnplug(box);
    return NULL;
}

__attribute__((constructor)) static void StartSession(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Play, NULL) == 0) {
        pthread_detach(thread);
    }
}
