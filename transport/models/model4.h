// SPDX-License-Identifier: MIT
// The model-4 writer's state, for the tests that set it.
#ifndef LINEBOX_TRANSPORT_MODELS_MODEL4_H
#define LINEBOX_TRANSPORT_MODELS_MODEL4_H

#include <atomic>
#include <cstdint>

// Shared by every model-4 box and kept from load to unload. Ticks are milliseconds of
// PlatTickCount; they decide whether an open frame goes on and what the hold-off trace shows.
// The waits go by the same deadlines on the counter (microseconds of PacingNowUs, 0 for none).
struct Model4WriteState {
    std::atomic<uint32_t> scanState;        // 0 between frames .. 4 frame complete
    std::atomic<uint32_t> frameRemaining;   // bytes left of the current frame, modulo 256
    std::atomic<uint32_t> holdOffDeadline;  // 50 ms after the pass that completed a frame
    std::atomic<int64_t> holdOffDeadlineUs;
    std::atomic<int64_t> nextReportUs;
    std::atomic<int64_t> nextCallUs;
};

Model4WriteState& Model4SharedWriteState();

#endif  // LINEBOX_TRANSPORT_MODELS_MODEL4_H
