// SPDX-License-Identifier: MIT
#include "api/load_notification.h"

#include "linebox.h"
#include "platform/platform.h"
#include "transport/device_events.h"
#include "transport/watch_window.h"

// Runs under the Windows loader lock at unload. EndQKUsb stops the audio jobs without waiting
// on any thread handle, so it cannot wait for a thread that needs the lock to end.
void LibraryLoadNotification(bool loading) {
    if (loading) {
        PlatDebugOutput("---- Usb drvier V1 Dll loading.\n");
        return;
    }
    PlatDebugOutput("---- Usb drvier Dll unload\n");
    EndQKUsb();
    // Events still on their way to the host would have their texts read from code that is
    // going away.
    DiscardUndeliveredEvents();
    EndHandOverWindowHere();
}

namespace {

// The backend's loader hook hands its notices to the library through the platform. This runs
// before that hook: on Linux as a constructor of higher priority than the hook's, on Windows
// as every constructor of the module runs before DllMain.
__attribute__((constructor(101))) void RegisterLoaderNotice() {
    PlatSetLoaderNotice(LibraryLoadNotification);
}

}  // namespace
