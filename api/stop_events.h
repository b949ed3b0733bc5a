// SPDX-License-Identifier: MIT
// The audio stop events of the library state, as host threads take them for their jobs.
#ifndef LINEBOX_API_STOP_EVENTS_H
#define LINEBOX_API_STOP_EVENTS_H

#include <atomic>

#include "platform/platform.h"

// The audio stop events are closed by EndQKUsb and made anew by InitQKUsb while host threads
// start jobs. A job works on a handle of its own, taken here, so that the library's close
// never pulls a handle from under it (on Windows a closed handle's value can come back as
// another object). Taking and closing are serialised by a lock held for no more than that.
// A second handle to the field's event, or null when there is none.
PlatHandle TakeStopEvent(std::atomic<PlatHandle>& field);
// Resets and closes the field's event and clears the field.
void CloseStopEvent(std::atomic<PlatHandle>& field);

#endif  // LINEBOX_API_STOP_EVENTS_H
