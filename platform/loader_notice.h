// SPDX-License-Identifier: MIT
// The backends' side of PlatSetLoaderNotice: their loader hooks hand the notices on here.
#ifndef LINEBOX_PLATFORM_LOADER_NOTICE_H
#define LINEBOX_PLATFORM_LOADER_NOTICE_H

// Calls the registered notice, if any.
void PlatDeliverLoaderNotice(bool loading);

#endif  // LINEBOX_PLATFORM_LOADER_NOTICE_H
