// The host window: where every event of the library goes (events 1 and 2 of the watch window
// and the device sweep, the decoder's and the audio jobs' events). The window lives in the
// transport's record (TransportState::hostWindow); the host interface posts through here.
#ifndef LINEBOX_TRANSPORT_HOST_WINDOW_H
#define LINEBOX_TRANSPORT_HOST_WINDOW_H

#include <cstdint>

#include "platform/platform.h"

// Stored by a fresh open once it has its watch window (made, or adopted from a close on another
// thread); cleared when the transport closes.
void PublishHostWindow(PlatWindow window);
void ClearHostWindow();

// Posts one event to the host window, if there is one. Thread: any. Blocks: no.
void PostToHostWindow(int code, intptr_t value);

// The same, only to a window that IsWindow accepts: the rule for event 1.
void PostToLiveHostWindow(int code, intptr_t value);

#endif  // LINEBOX_TRANSPORT_HOST_WINDOW_H
