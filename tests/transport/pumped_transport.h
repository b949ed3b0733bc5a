// SPDX-License-Identifier: MIT
// A transport opened on the test thread, which owns the watch window and pumps its messages,
// over simulated boxes and a private slot store. Records the events posted to the host window
// and the debugger lines, with the time each arrived.
#ifndef LINEBOX_TESTS_TRANSPORT_PUMPED_TRANSPORT_H
#define LINEBOX_TESTS_TRANSPORT_PUMPED_TRANSPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "platform/platform.h"
#include "tests/platform/temp_runtime_dir.h"

using TestClock = std::chrono::steady_clock;

struct HostEvent {
    LbWindow window;
    uintptr_t code;
    intptr_t value;
    TestClock::time_point at;
};

class PumpedTransport : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the transport for the fixture's host window (or another one).
    LbHandle Open(LbWindow window = nullptr, int decodeBufferSize = LB_DECODE_BUFFER_SIZE);

    // Dispatches the test thread's messages for this long.
    void PumpFor(int milliseconds);
    // Dispatches until the condition holds; false when it did not within the time.
    bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

    std::vector<HostEvent> Events(uintptr_t code) const;
    int DebugLinesEqual(const char* text) const;
    std::vector<std::pair<std::string, TestClock::time_point>> DebugLines() const;
    void ClearRecords();

    // The callback the transport calls; counts its calls and remembers the last slot.
    static int LINEBOX_CALL CountingCallback(int slot);
    static int CallbackCount();
    static int LastCallbackSlot();

    LbWindow host_ = nullptr;
    TempRuntimeDir runtime_;

private:
    PlatformCalls saved_{};
};

#endif  // LINEBOX_TESTS_TRANSPORT_PUMPED_TRANSPORT_H
