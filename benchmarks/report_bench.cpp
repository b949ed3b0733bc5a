// SPDX-License-Identifier: MIT
// The report readers on simulated boxes: processor time of waiting readers (blocked, and with
// reads that keep failing at once), and reports carried per second from the box to the decoder
// callback. The waiting figures must stay under their targets; the rate is printed against its.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "linebox_sim.h"
#include "platform/platform.h"
#include "transport/device_profiles.h"
#include "transport/device_records.h"
#include "transport/report_routines.h"
#include "transport/transport_state.h"

namespace {

constexpr double kIdleTargetMs = 5.0;  // processor time of four readers over the window
constexpr double kWindowMs = 500.0;
constexpr double kTargetReportsPerSecond = 20000.0;  // a box sends at most about 1000
constexpr int kThroughputReports = 20000;

std::atomic<long> g_wakeUps{0};

int LINEBOX_CALL CountWakeUp(int slot) {
    DeviceRecord* record = g_transport.slotTable[slot].load();
    unsigned char bytes[64];
    while (record != nullptr && PeekFromQunue(record->receiveQueue, bytes, sizeof bytes) > 0) {
    }
    g_wakeUps.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void Silent(const char*) {}

double ProcessCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Box {
    int simId;
    DeviceRecord* record;
    PlatHandle thread;
};

int RunReader(void* argument) {
    auto* record = static_cast<DeviceRecord*>(argument);
    return record->profile.readerThread(record);
}

Box StartBox(int model, int slot, uint32_t faults) {
    Box box = {LbSimPlugBox(model), new DeviceRecord(), nullptr};
    LbSimSetFaults(box.simId, faults);
    char path[LB_SIM_MAX_PATH] = {};
    LbSimGetPath(box.simId, path, sizeof path);
    DeviceRecord* record = box.record;
    // The readers take the report size and layout from the profile: the model's whole row.
    record->profile = *FindDeviceProfile(model);
    record->readHandle = PlatHidOpen(path, false);
    record->deviceStopEvent = PlatCreateEvent(nullptr);
    record->receiveQueue = CreateQunue(2048);
    record->readCompletion = PlatCreateTransfer();
    record->readerState.store(ReaderState::kCreated);
    {
        SpinLockHold hold(g_deviceLookupLock);
        record->next.store(g_transport.listHead.load());
        g_transport.listHead.store(record);
        g_transport.slotTable[slot].store(record);
        if (g_transport.highestLookupSlot.load() < slot) {
            g_transport.highestLookupSlot.store(slot);
        }
    }
    box.thread = PlatCreateThread(RunReader, record, 16384, false);
    return box;
}

void StopBoxes(std::vector<Box>& boxes) {
    for (Box& box : boxes) {
        PlatSetEvent(box.record->deviceStopEvent);
        PlatJoinThread(box.thread, PLAT_INFINITE);
        PlatCloseHandle(box.thread);
    }
    {
        SpinLockHold hold(g_deviceLookupLock);
        g_transport.listHead.store(nullptr);
        for (int slot = 1; slot <= kSlotCount; ++slot) {
            g_transport.slotTable[slot].store(nullptr);
        }
    }
    for (Box& box : boxes) {
        PlatDestroyTransfer(box.record->readCompletion);
        PlatCloseHandle(box.record->deviceStopEvent);
        PlatHidClose(box.record->readHandle);
        ReleaseQunue(&box.record->receiveQueue);
        delete box.record;
    }
    boxes.clear();
    LbSimReset();
}

// Processor time four readers (one per model) use over the window.
double WaitingCpuMs(uint32_t faults) {
    std::vector<Box> boxes;
    for (int model = 1; model <= 4; ++model) {
        boxes.push_back(StartBox(model, model, faults));
        if (faults == 0) {
            LbSimWaitReading(boxes.back().simId, 1000);
        }
    }
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kWindowMs)));
    double used = ProcessCpuMs() - before;
    StopBoxes(boxes);
    return used;
}

double ReportsPerSecond() {
    std::vector<Box> boxes;
    boxes.push_back(StartBox(1, 1, 0));
    const unsigned char report[9] = {0x00, 0x07, 1, 2, 3, 4, 5, 6, 7};
    g_wakeUps = 0;
    auto start = std::chrono::steady_clock::now();
    for (int fed = 0; fed < kThroughputReports;) {
        if (LbSimFeedReport(boxes[0].simId, report, sizeof report) == 1) {
            ++fed;
        } else {
            std::this_thread::yield();  // the box's input queue is full: let the reader run
        }
    }
    while (g_wakeUps.load() < kThroughputReports) {
        std::this_thread::yield();
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    StopBoxes(boxes);
    return kThroughputReports / elapsed.count();
}

}  // namespace

int main() {
    g_platformCalls.debugOutput = Silent;
    g_transport.receiveCallback.store(CountWakeUp);
    g_transport.receiveMode.store(ReceiveMode::kHostReadsBytes);
    LbSimReset();

    double blocked = WaitingCpuMs(0);
    double failing = WaitingCpuMs(LB_SIM_FAULT_READ_AT_ONCE);
    double rate = ReportsPerSecond();

    std::printf(
        "report readers: %.2f ms of processor time for 4 waiting readers over %.0f ms "
        "(target at most %.1f)\n",
        blocked, kWindowMs, kIdleTargetMs);
    std::printf(
        "report readers: %.2f ms of processor time for 4 readers whose reads fail at "
        "once, over %.0f ms (target at most %.1f)\n",
        failing, kWindowMs, kIdleTargetMs);
    std::printf(
        "report readers: %.0f reports/s from the box to the decoder, %.2f x the target "
        "of %.0f\n",
        rate, rate / kTargetReportsPerSecond, kTargetReportsPerSecond);
    return blocked <= kIdleTargetMs && failing <= kIdleTargetMs ? 0 : 1;
}
