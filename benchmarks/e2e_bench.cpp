// SPDX-License-Identifier: MIT
// The library as a host feels it, on simulated boxes: how soon a plugged box is announced at the
// host window (the watch window waits 50 ms for device changes to settle), and how long
// EndQKUsb takes with four open boxes (its fixed pauses are 100 ms and one second). Each figure
// is printed against its target; the program fails when one misses.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "benchmarks/bench_pump.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"

namespace {

constexpr double kSettleMs = 50.0;
constexpr double kAnnounceAllowanceMs = 10.0;
constexpr double kEndPausesMs = 1100.0;
constexpr double kEndAllowanceMs = 50.0;
constexpr int kAnnounceRuns = 11;
constexpr int kEndRuns = 3;

double g_lastEventMs = 0;
uintptr_t g_lastEventCode = 0;
int g_inserted = 0;

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        g_lastEventMs = NowMs();
        g_lastEventCode = wParam;
        g_inserted += wParam == LB_EVT_DEVICE_INSERTED ? 1 : 0;
    }
    return 0;
}

void PumpFor(double ms) {
    PumpUntil([] { return false; }, ms);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Plug to event 1, box after box, on a started library with nothing else going on.
bool MeasureAnnounce(LbWindow host, std::vector<double>* samples) {
    if (InitQKUsb(0, host) != 1) {
        return false;
    }
    PumpFor(300);  // past the first detection
    for (int run = 0; run < kAnnounceRuns; ++run) {
        g_lastEventCode = 0;
        double plugged = NowMs();
        int box = LbSimPlugBox(1);
        auto inserted = [] { return g_lastEventCode == LB_EVT_DEVICE_INSERTED; };
        bool announced = box != 0 && PumpUntil(inserted, 5000);
        if (!announced) {
            EndQKUsb();
            return false;
        }
        samples->push_back(g_lastEventMs - plugged);
        // Gone again, and both detections of the unplugging over, before the next box.
        LbSimUnplug(box);
        PumpUntil([] { return g_lastEventCode == LB_EVT_DEVICE_REMOVED; }, 5000);
        PumpFor(250);
    }
    EndQKUsb();
    return true;
}

// EndQKUsb with a box of every model open.
bool MeasureEnd(LbWindow host, std::vector<double>* samples) {
    for (int run = 0; run < kEndRuns; ++run) {
        LbSimReset();
        for (int model = 1; model <= 4; ++model) {
            LbSimPlugBox(model);
        }
        g_inserted = 0;
        if (InitQKUsb(0, host) != 1) {
            return false;
        }
        if (!PumpUntil([] { return g_inserted == 4; }, 5000)) {
            EndQKUsb();
            return false;
        }
        PumpFor(50);
        double before = NowMs();
        EndQKUsb();
        samples->push_back(NowMs() - before);
    }
    LbSimReset();
    return true;
}

const char* Verdict(bool met) {
    return met ? "MET" : "MISSED";
}

}  // namespace

int main() {
    // The slot numbers and the claim go to a folder of their own, not the user's.
    char runtime[] = "/tmp/linebox-e2e-bench-XXXXXX";
    if (mkdtemp(runtime) == nullptr) {
        std::printf("e2e bench: no runtime folder\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    unsetenv("SW_VER_PHONE_DEV");
    LbWindow host = LbCreateWindow(HostProc, nullptr);

    std::vector<double> announce;
    std::vector<double> end;
    bool announced = host != nullptr && MeasureAnnounce(host, &announce);
    bool ended = host != nullptr && MeasureEnd(host, &end);
    LbDestroyWindow(host);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);

    bool ok = true;
    if (!announced) {
        std::printf("plug to event 1: the simulated box was not announced\n");
        ok = false;
    } else {
        double median = Median(announce);
        double worst = *std::max_element(announce.begin(), announce.end());
        double target = kSettleMs + kAnnounceAllowanceMs;
        bool met = median <= target;
        std::printf(
            "plug to event 1 (%d runs): median %.1f ms, worst %.1f ms (target at most %.0f: "
            "settle %.0f + %.0f); margin %.1f ms on the median, %.1f ms on the worst: %s\n",
            kAnnounceRuns, median, worst, target, kSettleMs, kAnnounceAllowanceMs, target - median,
            target - worst, Verdict(met));
        ok = ok && met;
    }
    if (!ended) {
        std::printf("EndQKUsb with four boxes: the boxes did not open\n");
        ok = false;
    } else {
        double median = Median(end);
        double worst = *std::max_element(end.begin(), end.end());
        double target = kEndPausesMs + kEndAllowanceMs;
        bool met = median <= target;
        std::printf(
            "EndQKUsb with four open boxes (%d runs): median %.1f ms, worst %.1f ms (target at "
            "most %.0f: pauses %.0f + %.0f); %.1f ms above the pauses, margin %.1f ms: %s\n",
            kEndRuns, median, worst, target, kEndPausesMs, kEndAllowanceMs, median - kEndPausesMs,
            target - median, Verdict(met));
        ok = ok && met;
    }
    return ok ? 0 : 1;
}
