// SPDX-License-Identifier: MIT
// The registered answer to the loader's notices, shared by the posix and Windows backends.
#include "platform/loader_notice.h"

#include <atomic>

#include "platform/platform.h"

namespace {

// Constant-initialised, so that it is null before any constructor runs.
std::atomic<PlatLoaderNotice> g_loaderNotice{nullptr};

}  // namespace

void PlatSetLoaderNotice(PlatLoaderNotice notice) {
    g_loaderNotice.store(notice, std::memory_order_release);
}

void PlatDeliverLoaderNotice(bool loading) {
    if (PlatLoaderNotice notice = g_loaderNotice.load(std::memory_order_acquire)) {
        notice(loading);
    }
}
