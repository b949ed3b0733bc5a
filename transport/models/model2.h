// SPDX-License-Identifier: MIT
// The codes the model-2 writer leaves as the thread's last error.
#ifndef LINEBOX_TRANSPORT_MODELS_MODEL2_H
#define LINEBOX_TRANSPORT_MODELS_MODEL2_H

#include <cstdint>

// Bit 29: application codes.
enum : uint32_t {
    kWriteErrorPending = 0x20000000,       // had to wait for completion (kept on success)
    kWriteErrorResultFailed = 0x20000001,  // fetching the completed write's result failed
    kWriteErrorStopped = 0x20000002,       // a stop event was set while waiting
    kWriteErrorTimedOut = 0x20000003,      // no completion within 1000 ms; cancelled
};

#endif  // LINEBOX_TRANSPORT_MODELS_MODEL2_H
