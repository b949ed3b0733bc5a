// SPDX-License-Identifier: MIT
// The library's load and unload notices, which each system's loader hook (DllMain on Windows,
// the shared library's constructor and destructor on Linux) hands on through the platform
// (PlatSetLoaderNotice).
#ifndef LINEBOX_API_LOAD_NOTIFICATION_H
#define LINEBOX_API_LOAD_NOTIFICATION_H

// Writes the load or unload line; at unload it also stops the library with EndQKUsb.
void LibraryLoadNotification(bool loading);

#endif  // LINEBOX_API_LOAD_NOTIFICATION_H
