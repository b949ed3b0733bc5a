// SPDX-License-Identifier: MIT
#include "tests/transport/pumped_transport.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "transport/transport_state.h"

namespace {

std::mutex g_recordLock;
std::vector<HostEvent> g_events;
std::vector<std::pair<std::string, TestClock::time_point>> g_debugLines;
std::atomic<int> g_callbackCount{0};
std::atomic<int> g_lastCallbackSlot{-1};

void RecordDebug(const char* text) {
    std::lock_guard<std::mutex> hold(g_recordLock);
    g_debugLines.emplace_back(text, TestClock::now());
}

intptr_t LINEBOX_CALL HostProc(LbWindow window, uint32_t message, uintptr_t wParam,
                               intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        std::lock_guard<std::mutex> hold(g_recordLock);
        g_events.push_back({window, wParam, lParam, TestClock::now()});
    }
    return 0;
}

}  // namespace

void PumpedTransport::SetUp() {
    LbSimReset();
    ClearRecords();
    saved_ = g_platformCalls;
    g_platformCalls.debugOutput = RecordDebug;
    host_ = LbCreateWindow(HostProc, nullptr);
    ASSERT_NE(host_, nullptr);
}

void PumpedTransport::TearDown() {
    UnInitUsbDev(nullptr);
    // Whatever the close left queued for this thread's windows.
    PumpFor(20);
    LbDestroyWindow(host_);
    LbSimReset();
    g_platformCalls = saved_;
}

LbHandle PumpedTransport::Open(LbWindow window, int decodeBufferSize) {
    return InitUsbDev(decodeBufferSize, window != nullptr ? window : host_, CountingCallback);
}

void PumpedTransport::PumpFor(int milliseconds) {
    PumpUntil([] { return false; }, milliseconds);
}

bool PumpedTransport::PumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    TestClock::time_point deadline = TestClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (TestClock::now() >= deadline) {
            return false;
        }
        LbMessage message;
        if (LbPeekMessage(&message) == 1) {
            if (message.message != LB_WM_QUIT) {
                LbDispatchMessage(&message);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

std::vector<HostEvent> PumpedTransport::Events(uintptr_t code) const {
    std::lock_guard<std::mutex> hold(g_recordLock);
    std::vector<HostEvent> matching;
    for (const HostEvent& event : g_events) {
        if (event.code == code) {
            matching.push_back(event);
        }
    }
    return matching;
}

int PumpedTransport::DebugLinesEqual(const char* text) const {
    std::lock_guard<std::mutex> hold(g_recordLock);
    int count = 0;
    for (const auto& line : g_debugLines) {
        count += line.first == text ? 1 : 0;
    }
    return count;
}

std::vector<std::pair<std::string, TestClock::time_point>> PumpedTransport::DebugLines() const {
    std::lock_guard<std::mutex> hold(g_recordLock);
    return g_debugLines;
}

void PumpedTransport::ClearRecords() {
    std::lock_guard<std::mutex> hold(g_recordLock);
    g_events.clear();
    g_debugLines.clear();
    g_callbackCount = 0;
    g_lastCallbackSlot = -1;
}

int LINEBOX_CALL PumpedTransport::CountingCallback(int slot) {
    g_lastCallbackSlot = slot;
    ++g_callbackCount;
    return 0;
}

int PumpedTransport::CallbackCount() {
    return g_callbackCount.load();
}
int PumpedTransport::LastCallbackSlot() {
    return g_lastCallbackSlot.load();
}
