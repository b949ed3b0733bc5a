// SPDX-License-Identifier: MIT
// The host's two trace callbacks, set with SetTraceLogCallback: every block of bytes read from
// a box before it is decoded, and every command frame SendCmd wrote. Read by the decoder and
// the commands on their own threads, so each is an atomic word.
#ifndef LINEBOX_TRACE_HOST_TRACES_H
#define LINEBOX_TRACE_HOST_TRACES_H

#include <atomic>

#include "linebox.h"

struct HostTraces {
    std::atomic<LbTraceCallback> receive;
    std::atomic<LbTraceCallback> send;
};

extern HostTraces g_hostTraces;

#endif  // LINEBOX_TRACE_HOST_TRACES_H
