// SPDX-License-Identifier: MIT
// A burst of 20 number uploads from a simulated key-1 box, from the first frame handed to the
// box to the last event handled by the host: for a host that reads each text in its handler,
// for one that reads none, and for a host window on another thread than the library's that
// reads none (each text event then waits up to 50 ms for a read that never comes). Each figure
// is printed against its bound; the program fails when one misses.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_pump.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"

namespace {

constexpr int kUploads = 20;
constexpr int kRuns = 7;
// Bounds: a host on the library's thread pays one message round trip per text event; a host
// on another thread that never reads pays the read wait (50 ms) per text event but the last.
constexpr double kSameThreadBoundMs = 50.0;
constexpr double kOtherThreadBoundMs = (kUploads - 1) * 50.0 + 100.0;

std::atomic<bool> g_readTexts{true};
std::atomic<int> g_uploads{0};
std::atomic<int> g_wrongTexts{0};
std::atomic<double> g_lastUploadMs{0};

std::vector<unsigned char> Burst() {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < kUploads; ++i) {
        // The upload's number ends in its index, in packed decimal digits.
        const unsigned char digits = static_cast<unsigned char>((i / 10) << 4 | (i % 10));
        const unsigned char frame[] = {0xFF, 0x0B, 0xD4, 0x00, 0x10,   0x0C, 0x19,
                                       0x0E, 0x1E, 0x13, 0x80, digits, 0x00};
        bytes.insert(bytes.end(), frame, frame + sizeof frame);
    }
    return bytes;
}

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message != LINEBOX_EVENT_MESSAGE || wParam != LB_EVT_MISSED_CALL_UPLOAD) {
        return 0;
    }
    int index = g_uploads.load();
    if (g_readTexts) {
        unsigned char text[128];
        char expected[32];
        std::snprintf(expected, sizeof expected, "122514301380%02d00", index);
        int length = ReadCallId(text);
        if (length != 16 || std::string(reinterpret_cast<char*>(text), 16) != expected) {
            ++g_wrongTexts;
        }
    }
    g_lastUploadMs = NowMs();
    g_uploads = index + 1;
    return 0;
}

// One burst per run on a started library with one box; the host window is dispatched by
// this thread, or by a thread of its own when otherThread is set.
bool Measure(bool readTexts, bool otherThread, std::vector<double>* samples) {
    g_readTexts = readTexts;
    LbSimReset();
    int box = LbSimPlugBox(1);
    std::atomic<LbWindow> host{nullptr};
    std::atomic<bool> stop{false};
    std::thread hostThread;
    if (otherThread) {
        hostThread = std::thread([&] {
            host = LbCreateWindow(HostProc, nullptr);
            PumpUntil([&] { return stop.load(); }, 1e9);
            LbDestroyWindow(host.load());
        });
        while (host.load() == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        host = LbCreateWindow(HostProc, nullptr);
    }
    bool ok = box != 0 && InitQKUsb(0, host.load()) == 1;
    if (ok) {
        PumpUntil([] { return false; }, 300);  // past the first detection
        ok = LbSimWaitReading(box, 5000) == 1;
    }
    const std::vector<unsigned char> burst = Burst();
    for (int run = 0; ok && run < kRuns; ++run) {
        g_uploads = 0;
        double first = NowMs();
        ok = LbSimFeedBytes(box, burst.data(), static_cast<int>(burst.size()), 0) > 0 &&
             PumpUntil([] { return g_uploads.load() == kUploads; }, 10000);
        samples->push_back(g_lastUploadMs.load() - first);
        PumpUntil([] { return false; }, 100);
    }
    EndQKUsb();
    if (otherThread) {
        stop = true;
        hostThread.join();
    } else {
        LbDestroyWindow(host.load());
    }
    LbSimReset();
    return ok;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool Report(const char* what, bool measured, const std::vector<double>& samples, double bound) {
    if (!measured || samples.empty()) {
        std::printf("%s: the burst did not reach the host\n", what);
        return false;
    }
    double median = Median(samples);
    double worst = *std::max_element(samples.begin(), samples.end());
    bool met = median <= bound;
    std::printf("%s (%d runs): median %.2f ms, worst %.2f ms (bound %.0f ms): %s\n", what,
                static_cast<int>(samples.size()), median, worst, bound, met ? "MET" : "MISSED");
    return met;
}

}  // namespace

int main() {
    char runtime[] = "/tmp/linebox-upload-bench-XXXXXX";
    if (mkdtemp(runtime) == nullptr) {
        std::printf("upload burst bench: no runtime folder\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    unsetenv("SW_VER_PHONE_DEV");

    std::vector<double> reading;
    std::vector<double> notReading;
    std::vector<double> otherThread;
    std::vector<double> otherThreadReading;
    bool readingOk = Measure(true, false, &reading);
    bool notReadingOk = Measure(false, false, &notReading);
    bool otherThreadOk = Measure(false, true, &otherThread);
    bool otherThreadReadingOk = Measure(true, true, &otherThreadReading);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);

    bool ok = Report("20 uploads, first frame to last event, host reads each text", readingOk,
                     reading, kSameThreadBoundMs);
    if (g_wrongTexts.load() != 0) {
        std::printf("  %d texts read in the handler were not their event's\n", g_wrongTexts.load());
        ok = false;
    }
    ok = Report("20 uploads, first frame to last event, host reads no text", notReadingOk,
                notReading, kSameThreadBoundMs) &&
         ok;
    ok = Report("20 uploads, host window on another thread, reads no text", otherThreadOk,
                otherThread, kOtherThreadBoundMs) &&
         ok;
    ok = Report("20 uploads, host window on another thread, reads each text", otherThreadReadingOk,
                otherThreadReading, kOtherThreadBoundMs) &&
         ok;
    if (g_wrongTexts.load() != 0) {
        std::printf("  %d texts read in the handler were not their event's\n", g_wrongTexts.load());
        ok = false;
    }
    return ok ? 0 : 1;
}
