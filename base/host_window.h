// SPDX-License-Identifier: MIT
// The host window: where every event of the library goes (events 1 and 2 of the watch window
// and the device sweep, the decoder's and the audio jobs' events). The transport publishes it
// when it opens and clears it when it closes; every part posts through here.
#ifndef LINEBOX_BASE_HOST_WINDOW_H
#define LINEBOX_BASE_HOST_WINDOW_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// The host window handed to the open that made (or, after a close elsewhere, adopted) the
// watch window. Null before that open succeeds and after the close.
extern std::atomic<PlatWindow> g_hostWindow;

// Stored by a fresh open once it has its watch window (made, or adopted from a close on another
// thread); cleared when the transport closes.
void PublishHostWindow(PlatWindow window);
void ClearHostWindow();

// Posts one event to the host window, if there is one. Thread: any. Blocks: no.
void PostToHostWindow(int code, intptr_t value);

// The same, only to a window that IsWindow accepts: the rule for event 1.
void PostToLiveHostWindow(int code, intptr_t value);

#endif  // LINEBOX_BASE_HOST_WINDOW_H
