// SPDX-License-Identifier: MIT
// The report path on a simulated box: the time from a report's arrival (the box queues it and
// wakes the pending read) until the host's window procedure has the event it carries. Reports
// come one at a time, each finding the reader and the host's pump asleep, as a box sends them.
//
// The yardstick is the bare hand-over the path cannot do without: a thread waiting on a
// descriptor wakes, reads the report and posts the host the same message through the same
// pump (what a program around hidapi does). The library's path adds the queue, the decoder and
// the outbox to it. The two take turns report by report; the figure is the median and p99 of
// both, and the library's median against the yardstick's.
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 50;
constexpr int kReports = 2000;
// The pause before each report, long enough for every thread of the path to go to sleep.
constexpr useconds_t kGapUs = 300;
// Targets: the decoding adds about a microsecond to the two wake-ups; the library may cost at
// most this much above the bare hand-over, median and p99 alike.
constexpr double kMedianAllowanceUs = 15.0;
constexpr double kP99AllowanceUs = 100.0;

// Model 1: a ringing frame FF 01 E5 in one report.
const unsigned char kRingReport[9] = {0x00, 0x03, 0xFF, 0x01, 0xE5};

std::atomic<int> g_rings{0};
std::atomic<int> g_inserted{0};
Clock::time_point g_lastRing;

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_RINGING) {
        g_lastRing = Clock::now();
        g_rings.fetch_add(1);
    }
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_DEVICE_INSERTED) {
        g_inserted.fetch_add(1);
    }
    return 0;
}

// Dispatches until `count` reaches `wanted`, at most timeoutMs; the host sleeps in the pump.
bool PumpUntil(const std::atomic<int>& count, int wanted, int timeoutMs) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count.load() < wanted) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() < 0 || LbWaitMessage(static_cast<uint32_t>(left.count()) + 1) != 1) {
            return count.load() >= wanted;
        }
        LbMessage message;
        if (LbGetMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
    }
    return true;
}

double ProcessCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Figures {
    std::vector<double> latencyUs;
    double processorUs = 0;  // the whole process's time over all reports, per report pair
};

// The bare path: waits in read() as a blocking hid_read does, and posts the host the event.
struct BareReader {
    int fd = -1;
    LbWindow host = nullptr;
    std::atomic<bool> stop{false};
};

void* BareReaderThread(void* argument) {
    auto* reader = static_cast<BareReader*>(argument);
    for (;;) {
        uint64_t value = 0;
        ssize_t got = read(reader->fd, &value, sizeof value);
        if (reader->stop.load() || got < 0) {
            return nullptr;
        }
        LbPostMessage(reader->host, LINEBOX_EVENT_MESSAGE, LB_EVT_RINGING, 0);
    }
}

bool SendBare(BareReader* reader) {
    uint64_t one = 1;
    return write(reader->fd, &one, sizeof one) == sizeof one;
}

// Sends one report and waits for its event at the host's window; false when it never came.
template <typename Send>
bool TimeOne(std::vector<double>* latencyUs, bool keep, Send send) {
    usleep(kGapUs);
    int wanted = g_rings.load() + 1;
    Clock::time_point sent = Clock::now();
    if (!send() || !PumpUntil(g_rings, wanted, 1000)) {
        return false;
    }
    if (keep) {
        latencyUs->push_back(std::chrono::duration<double, std::micro>(g_lastRing - sent).count());
    }
    return true;
}

// The two paths take turns report by report, so that a change in the machine's load falls on
// both alike.
bool Measure(LbWindow host, Figures* library, Figures* bare) {
    BareReader reader;
    reader.fd = eventfd(0, EFD_CLOEXEC);
    reader.host = host;
    pthread_t thread;
    if (reader.fd < 0 || pthread_create(&thread, nullptr, BareReaderThread, &reader) != 0) {
        return false;
    }
    int box = LbSimPlugBox(1);
    bool measured = box != 0 && InitQKUsb(0, host) == 1 && PumpUntil(g_inserted, 1, 5000) &&
                    LbSimWaitReading(box, 1000) == 1;
    double cpuBefore = 0;
    for (int i = 0; i < kWarmup + kReports && measured; ++i) {
        bool keep = i >= kWarmup;
        if (i == kWarmup) {
            cpuBefore = ProcessCpuUs();
        }
        measured =
            TimeOne(&library->latencyUs, keep,
                    [box] { return LbSimFeedReport(box, kRingReport, sizeof kRingReport) == 1; }) &&
            TimeOne(&bare->latencyUs, keep, [&reader] { return SendBare(&reader); });
    }
    double cpu = (ProcessCpuUs() - cpuBefore) / kReports;
    library->processorUs = cpu;
    bare->processorUs = cpu;
    EndQKUsb();
    LbSimReset();
    reader.stop = true;
    SendBare(&reader);
    pthread_join(thread, nullptr);
    close(reader.fd);
    return measured;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

void Print(const char* name, const Figures& figures) {
    std::printf(
        "report path, %-8s arrival to host message (%zu reports): median %.1f us, p99 %.1f us, "
        "max %.1f us\n",
        name, figures.latencyUs.size(), Percentile(figures.latencyUs, 0.5),
        Percentile(figures.latencyUs, 0.99), Percentile(figures.latencyUs, 1.0));
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The slot numbers and the claim go to a folder of their own, not the user's.
    char runtime[] = "/tmp/linebox-path-bench-XXXXXX";
    if (mkdtemp(runtime) == nullptr) {
        std::printf("report path: no runtime folder\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    unsetenv("SW_VER_PHONE_DEV");
    LbWindow host = LbCreateWindow(HostProc, nullptr);
    Figures library;
    Figures bare;
    bool ok = host != nullptr && Measure(host, &library, &bare);
    LbDestroyWindow(host);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    if (!ok) {
        std::printf("report path: the reports did not all reach the host\n");
        return 1;
    }
    Print("library", library);
    Print("bare", bare);
    std::printf(
        "report path: processor %.1f us per pair of reports (one each way, the whole "
        "process, the pauses between them included)\n",
        library.processorUs);
    double median = Percentile(library.latencyUs, 0.5);
    double p99 = Percentile(library.latencyUs, 0.99);
    double bareMedian = Percentile(bare.latencyUs, 0.5);
    double bareP99 = Percentile(bare.latencyUs, 0.99);
    bool met = median <= bareMedian + kMedianAllowanceUs && p99 <= bareP99 + kP99AllowanceUs;
    std::printf(
        "report path: library / bare median %.2f; above the bare hand-over by %.1f us median "
        "(target at most %.0f), %.1f us p99 (target at most %.0f): %s\n",
        median / bareMedian, median - bareMedian, kMedianAllowanceUs, p99 - bareP99,
        kP99AllowanceUs, met ? "MET" : "MISSED");
    return met ? 0 : 1;
}
