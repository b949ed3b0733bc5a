// SPDX-License-Identifier: MIT
// The state the host interface shares, and the binding of the driver table (base/driver_table.h).
#ifndef LINEBOX_API_LIBRARY_STATE_H
#define LINEBOX_API_LIBRARY_STATE_H

#include <atomic>

#include "base/driver_table.h"
#include "linebox.h"
#include "platform/platform.h"

// Binds the twelve entries to the transport's entry points.
void BindDriverTable();

// Shared by the host interface. Fields read by other threads are atomic words.
struct LibraryState {
    PlatHandle mutex;
    std::atomic<LbHandle> transportHandle;
    std::atomic<int> started;
    std::atomic<PlatHandle> recordStopEvent;
    std::atomic<PlatHandle> replayStopEvent;
};

extern LibraryState g_libraryState;

#endif  // LINEBOX_API_LIBRARY_STATE_H
