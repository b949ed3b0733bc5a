// SPDX-License-Identifier: MIT
// On Linux the loader's notices are the shared library's constructor and destructor. Linked
// into the shared libraries only, so that test programs end without the library's unload.
#include "platform/loader_notice.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    PlatDeliverLoaderNotice(true);
}

__attribute__((destructor)) void OnLibraryUnload() {
    PlatDeliverLoaderNotice(false);
}

}  // namespace
