// SPDX-License-Identifier: MIT
// Device records built by hand on simulated boxes, registered in the transport state the way
// discovery would, so that the report readers and routines can be exercised on their own.
#ifndef LINEBOX_TESTS_TRANSPORT_REPORT_FIXTURE_H
#define LINEBOX_TESTS_TRANSPORT_REPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linebox_sim.h"
#include "tests/support/capture_output.h"
#include "transport/transport_state.h"

// The profile row of a model, with this transport's readers and routines.
DeviceProfile ReportProfile(int model);

struct SimBox {
    int simId = 0;
    int slot = 0;
    DeviceRecord* record = nullptr;
    PlatHandle thread = nullptr;
};

class ReportTest : public ::testing::Test {
public:
    // Queued bytes of a record's receive queue, taken out.
    static std::vector<unsigned char> Drain(DeviceRecord* record);

protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a box of the model, opens it and gives it a record in the given slot; the record
    // joins the end of the device list. The reader thread is not started.
    SimBox& AddBox(int model, int slot);
    // Starts the record's reader thread.
    void StartReader(SimBox& box);
    // Waits until the reader thread has ended; false when it did not within 10 s.
    bool JoinReader(SimBox& box);
    // Takes the record out of the list and the slot table.
    void Unregister(SimBox& box);

    // Bytes the decoder callback took out of the queues, and the slots it was called with.
    std::vector<unsigned char> Received();
    std::vector<int> CallbackSlots();
    // Waits until `count` callback calls have happened; false after 10 s.
    bool WaitCallbacks(size_t count);

    // The recorded output reports of a box, as written.
    static std::vector<LbSimOutputReport> Output(const SimBox& box);
    static std::vector<unsigned char> ReportBytes(const LbSimOutputReport& report);

    bool DebugContains(const std::string& text);
    int DebugCount(const std::string& text);

    std::unique_ptr<PlatformCapture> capture_;
    PlatHandle transportStop_ = nullptr;
    std::vector<std::unique_ptr<SimBox>> boxes_;
};

// Waits for a condition, polling; false when it did not hold within timeoutMs.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Microseconds between two recorded reports.
int64_t GapUs(const LbSimOutputReport& earlier, const LbSimOutputReport& later);

#endif  // LINEBOX_TESTS_TRANSPORT_REPORT_FIXTURE_H
