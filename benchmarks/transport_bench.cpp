// SPDX-License-Identifier: MIT
// The transport's own costs: bytes through a receive queue per second, a device lookup by slot
// with its reference, and the processor time of an open transport with two idle boxes while
// its watch window waits for messages. Each figure is printed against its target; the program
// fails when one misses.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "platform/platform.h"
#include "transport/transport_state.h"

namespace {

constexpr double kQueueTargetMBps = 50.0;   // a box delivers some kilobytes a second
constexpr double kLookupTargetNs = 1000.0;  // a few lookups per command or report
constexpr double kIdleTargetMs = 10.0;      // processor time over the idle window
constexpr uint32_t kIdleWindowMs = 500;
constexpr uintptr_t kQuitTimer = 77;

using Clock = std::chrono::steady_clock;

double ProcessCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double QueueMegabytesPerSecond() {
    ByteQueue* queue = CreateQunue(2048);
    unsigned char chunk[512] = {};
    unsigned char out[512];
    constexpr long kRounds = 200000;
    Clock::time_point start = Clock::now();
    long moved = 0;
    for (long round = 0; round < kRounds; ++round) {
        PostToQunue(queue, chunk, sizeof chunk);
        moved += PeekFromQunue(queue, out, sizeof out);
    }
    std::chrono::duration<double> elapsed = Clock::now() - start;
    ReleaseQunue(&queue);
    return static_cast<double>(moved) / 1e6 / elapsed.count();
}

void Silent(const char*) {}

intptr_t LINEBOX_CALL QuitOnTimer(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LB_WM_TIMER && wParam == kQuitTimer) {
        LbPostQuitMessage(0);
    }
    return 0;
}

void Pump() {
    LbMessage message;
    while (LbGetMessage(&message) == 1) {
        LbDispatchMessage(&message);
    }
}

// Opens two boxes through a real detection, then measures a lookup and the idle transport.
bool RunOpenTransport(double* lookupNs, double* idleMs) {
    LbSimPlugBox(1);
    LbSimPlugBox(4);
    LbWindow host = LbCreateWindow(QuitOnTimer, nullptr);
    if (host == nullptr || InitUsbDev(LB_DECODE_BUFFER_SIZE, host, nullptr) == nullptr) {
        return false;
    }
    PlatSetTimer(host, kQuitTimer, 400);
    Pump();
    PlatKillTimer(host, kQuitTimer);
    if (FindNextUsbDvice(FindUsbDvice(0)) == 0) {
        return false;
    }

    constexpr long kLookups = 1000000;
    Clock::time_point start = Clock::now();
    for (long i = 0; i < kLookups; ++i) {
        DeviceRecordRef record(2);
        if (!record) {
            return false;
        }
    }
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    *lookupNs = elapsed.count() / kLookups;

    double before = ProcessCpuMs();
    PlatSetTimer(host, kQuitTimer, kIdleWindowMs);
    Pump();
    *idleMs = ProcessCpuMs() - before;

    UnInitUsbDev(nullptr);
    LbDestroyWindow(host);
    LbSimReset();
    return true;
}

}  // namespace

int main() {
    g_platformCalls.debugOutput = Silent;
    // The simulated boxes' slot numbers go to a folder of their own, not the user's store.
    char runtime[] = "/tmp/linebox-bench-XXXXXX";
    if (mkdtemp(runtime) != nullptr) {
        setenv("XDG_RUNTIME_DIR", runtime, 1);
    }
    double queue = QueueMegabytesPerSecond();
    double lookupNs = 0;
    double idleMs = 0;
    bool opened = RunOpenTransport(&lookupNs, &idleMs);
    for (const char* name : {"/Kivora.slots", "/Kivora.lock"}) {
        std::remove((std::string(runtime) + name).c_str());
    }
    rmdir(runtime);
    std::printf("byte queue: %.0f MB/s through a 2048-byte queue (target at least %.0f)\n", queue,
                kQueueTargetMBps);
    if (!opened) {
        std::printf("transport: the simulated boxes did not open\n");
        return 1;
    }
    std::printf("lookup by slot with reference: %.0f ns (target at most %.0f)\n", lookupNs,
                kLookupTargetNs);
    std::printf(
        "open transport, two idle boxes: %.2f ms processor time in %u ms (target at most "
        "%.0f)\n",
        idleMs, kIdleWindowMs, kIdleTargetMs);
    return queue >= kQueueTargetMBps && lookupNs <= kLookupTargetNs && idleMs <= kIdleTargetMs ? 0
                                                                                               : 1;
}
