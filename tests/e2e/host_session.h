// SPDX-License-Identifier: MIT
// A host program's view of the library, for tests that use nothing but the exports, the
// message pump and the simulated box: a host window on the test thread, which starts the
// library and so owns its watch window, the events that reach the window, and the trace lines
// of the process (LINEBOX_TRACE points at a file of this process).
#ifndef LINEBOX_TESTS_E2E_HOST_SESSION_H
#define LINEBOX_TESTS_E2E_HOST_SESSION_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "tests/platform/temp_runtime_dir.h"

using HostClock = std::chrono::steady_clock;

struct HostEvent {
    LbWindow window;
    uintptr_t code;
    intptr_t value;
    HostClock::time_point at;
    std::string number;  // what ReadCallId gave when the event carries a number
};

class HostSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // InitQKUsb for the host window (or another window of this thread); remembers when it was
    // called.
    int Start(LbWindow window = nullptr);
    // A further window whose events are recorded like the host window's.
    static LbWindow CreateHostWindow();
    // EndQKUsb, while the library is claimed by this test.
    void End();

    // Dispatches the test thread's messages for this long.
    void PumpFor(int milliseconds);
    // Dispatches until the condition holds; false when it did not within the time.
    bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
    // Dispatches until `count` events of the code have arrived.
    bool PumpUntilEvents(uintptr_t code, size_t count, int timeoutMs = 5000);

    std::vector<HostEvent> Events(uintptr_t code) const;
    std::vector<intptr_t> Values(uintptr_t code) const;
    const std::vector<HostEvent>& AllEvents() const;
    void ClearEvents();

    // Where the trace file ends now, and how often a line occurs after such a mark.
    static size_t TraceMark();
    static int TraceLinesSince(size_t mark, const std::string& line);

    LbWindow host_ = nullptr;
    HostClock::time_point startedAt_{};
    TempRuntimeDir runtime_;

private:
    bool claimed_ = false;
};

// A standard box plugged again under the path it had.
int ReplugBox(int model, const std::string& path);
std::string BoxPath(int id);

// The output reports recorded for the box, taken out.
std::vector<std::vector<unsigned char>> TakeOutput(int id);

#endif  // LINEBOX_TESTS_E2E_HOST_SESSION_H
