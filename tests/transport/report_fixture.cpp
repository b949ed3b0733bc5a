// SPDX-License-Identifier: MIT
#include "tests/transport/report_fixture.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "trace/trace.h"
#include "transport/device_profiles.h"
#include "transport/device_records.h"
#include "transport/models/model_driver.h"
#include "transport/report_routines.h"

namespace {

std::mutex g_receivedLock;
std::vector<unsigned char> g_received;
std::vector<int> g_callbackSlots;

// Stands in for the decoder: takes whatever the reader queued for the slot.
int LINEBOX_CALL TakeQueuedBytes(int slot) {
    std::vector<unsigned char> bytes;
    if (slot >= 1 && slot <= kSlotCount) {
        DeviceRecord* record = g_transport.slotTable[slot].load();
        if (record != nullptr) {
            bytes = ReportTest::Drain(record);
        }
    }
    std::lock_guard<std::mutex> hold(g_receivedLock);
    g_received.insert(g_received.end(), bytes.begin(), bytes.end());
    g_callbackSlots.push_back(slot);
    return 0;
}

int RunReaderThread(void* argument) {
    auto* record = static_cast<DeviceRecord*>(argument);
    return record->profile.readerThread(record);
}

}  // namespace

// The table's own row: the routines read every fact of the model from it.
DeviceProfile ReportProfile(int model) {
    const DeviceProfile* row = FindDeviceProfile(model);
    return row != nullptr ? *row : DeviceProfile{};
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int64_t GapUs(const LbSimOutputReport& earlier, const LbSimOutputReport& later) {
    return later.timeUs - earlier.timeUs;
}

void ReportTest::SetUp() {
    capture_ = std::make_unique<PlatformCapture>();
    capture_->SetTick(1000000);
    LbSimReset();
    {
        std::lock_guard<std::mutex> hold(g_receivedLock);
        g_received.clear();
        g_callbackSlots.clear();
    }
    transportStop_ = PlatCreateEvent(nullptr);
    g_transport.stopEvent.store(transportStop_);
    g_transport.receiveCallback.store(TakeQueuedBytes);
    g_transport.receiveMode.store(ReceiveMode::kHostReadsBytes);
    g_transport.watchWindow.store(nullptr);
    ResetModelDriverStates();
}

void ReportTest::TearDown() {
    PlatSetEvent(transportStop_);
    for (auto& box : boxes_) {
        if (box->thread != nullptr) {
            PlatSetEvent(box->record->deviceStopEvent);
            EXPECT_TRUE(JoinReader(*box));
            PlatCloseHandle(box->thread);
        }
    }
    for (auto& box : boxes_) {
        Unregister(*box);
        DeviceRecord* record = box->record;
        PlatDestroyTransfer(record->readCompletion);
        PlatDestroyTransfer(record->writeCompletion);
        PlatCloseHandle(record->deviceStopEvent);
        PlatHidClose(record->readHandle);
        PlatHidClose(record->writeHandle);
        ReleaseQunue(&record->receiveQueue);
        delete record;
    }
    boxes_.clear();
    g_transport.highestLookupSlot.store(0);
    g_transport.stopEvent.store(nullptr);
    g_transport.receiveCallback.store(nullptr);
    g_transport.watchWindow.store(nullptr);
    PlatCloseHandle(transportStop_);
    LbSimReset();
    SetTraceEnabled(0);
    capture_.reset();
}

SimBox& ReportTest::AddBox(int model, int slot) {
    auto box = std::make_unique<SimBox>();
    box->simId = LbSimPlugBox(model);
    EXPECT_GT(box->simId, 0);
    char path[LB_SIM_MAX_PATH] = {};
    EXPECT_GT(LbSimGetPath(box->simId, path, sizeof path), 0);

    auto* record = new DeviceRecord();
    record->profile = ReportProfile(model);
    record->writeHandle = PlatHidOpen(path, true);
    record->readHandle = PlatHidOpen(path, false);
    record->deviceStopEvent = PlatCreateEvent(nullptr);
    record->receiveQueue = CreateQunue(2048);
    record->writeCompletion = PlatCreateTransfer();
    record->readCompletion = PlatCreateTransfer();
    record->present.store(1);
    record->readerState.store(ReaderState::kCreated);
    EXPECT_NE(record->writeHandle, nullptr);
    EXPECT_NE(record->readHandle, nullptr);

    {
        SpinLockHold hold(g_deviceLookupLock);
        DeviceRecord* tail = g_transport.listHead.load();
        if (tail == nullptr) {
            g_transport.listHead.store(record);
        } else {
            while (tail->next.load() != nullptr) {
                tail = tail->next.load();
            }
            tail->next.store(record);
        }
        g_transport.slotTable[slot].store(record);
        g_transport.highestLookupSlot.store(std::max(g_transport.highestLookupSlot.load(), slot));
    }
    box->slot = slot;
    box->record = record;
    boxes_.push_back(std::move(box));
    return *boxes_.back();
}

void ReportTest::StartReader(SimBox& box) {
    box.thread = PlatCreateThread(RunReaderThread, box.record, 16384, false);
    ASSERT_NE(box.thread, nullptr);
}

bool ReportTest::JoinReader(SimBox& box) {
    return PlatJoinThread(box.thread, 10000) &&
           box.record->readerState.load() == ReaderState::kEnded;
}

void ReportTest::Unregister(SimBox& box) {
    SpinLockHold hold(g_deviceLookupLock);
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        if (g_transport.slotTable[slot].load() == box.record) {
            g_transport.slotTable[slot].store(nullptr);
        }
    }
    DeviceRecord* head = g_transport.listHead.load();
    if (head == box.record) {
        g_transport.listHead.store(box.record->next.load());
    } else {
        for (DeviceRecord* at = head; at != nullptr; at = at->next.load()) {
            if (at->next.load() == box.record) {
                at->next.store(box.record->next.load());
                break;
            }
        }
    }
    box.record->next.store(nullptr);
}

std::vector<unsigned char> ReportTest::Received() {
    std::lock_guard<std::mutex> hold(g_receivedLock);
    return g_received;
}

std::vector<int> ReportTest::CallbackSlots() {
    std::lock_guard<std::mutex> hold(g_receivedLock);
    return g_callbackSlots;
}

bool ReportTest::WaitCallbacks(size_t count) {
    return WaitFor([&] { return CallbackSlots().size() >= count; });
}

std::vector<unsigned char> ReportTest::Drain(DeviceRecord* record) {
    unsigned char bytes[2048];
    int taken = PeekFromQunue(record->receiveQueue, bytes, sizeof bytes);
    return std::vector<unsigned char>(bytes, bytes + std::max(taken, 0));
}

std::vector<LbSimOutputReport> ReportTest::Output(const SimBox& box) {
    std::vector<LbSimOutputReport> reports(LB_SIM_OUTPUT_LOG);
    int taken = LbSimTakeOutput(box.simId, reports.data(), static_cast<int>(reports.size()));
    reports.resize(static_cast<size_t>(std::max(taken, 0)));
    return reports;
}

std::vector<unsigned char> ReportTest::ReportBytes(const LbSimOutputReport& report) {
    return std::vector<unsigned char>(report.data, report.data + report.length);
}

bool ReportTest::DebugContains(const std::string& text) {
    return capture_->DebugText().find(text) != std::string::npos;
}

int ReportTest::DebugCount(const std::string& text) {
    int count = 0;
    for (const auto& line : capture_->DebugLines()) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}
