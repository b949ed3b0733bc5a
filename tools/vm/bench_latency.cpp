// Latency and processor time per input report, from the report entering the kernel through
// uhid to the host seeing it: through the library (a host message) and, as a yardstick,
// through hidapi's hid_read_timeout on the same virtual box. Processor time is the whole
// process's over the run, idle gaps included, divided by the reports.
#include <hidapi/hidapi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "tools/vm/uhid_box.h"
#include "tools/vm/vm_check.h"

using vmcheck::Check;

namespace {

constexpr int kWarmup = 10;
constexpr int kReports = 150;
// Longer than the decoder's empty-queue poll step (up to 20 ms) that follows every report on
// the reader thread, so that each report finds the reader waiting.
constexpr useconds_t kGapUs = 30000;

// Key 1: a ringing frame FF 01 E5 in one report.
const unsigned char kRingReport[8] = {0x03, 0xFF, 0x01, 0xE5};

double CpuMs() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 +
           usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
}

void Report(const char* name, std::vector<double> latencies, double cpuMs) {
    std::sort(latencies.begin(), latencies.end());
    size_t n = latencies.size();
    if (n == 0) {
        std::printf("vm-bench: %s: no reports arrived\n", name);
        return;
    }
    std::printf(
        "vm-bench: %-8s latency median %7.1f us, p90 %7.1f us, max %7.1f us; "
        "processor %6.1f us per report (%zu reports)\n",
        name, latencies[n / 2] * 1000, latencies[n * 9 / 10] * 1000, latencies[n - 1] * 1000,
        cpuMs * 1000 / static_cast<double>(n), n);
}

bool g_ring = false;
intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_RINGING) {
        g_ring = true;
    }
    return 0;
}

// Waits for the ringing event through the message pump, at most about a second.
bool AwaitRing() {
    g_ring = false;
    double end = vmcheck::NowMs() + 1000;
    while (!g_ring && vmcheck::NowMs() < end) {
        LbMessage message;
        if (LbGetMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
    }
    return g_ring;
}

void BenchLibrary(vmbox::UhidBox* box) {
    LbWindow host = LbCreateWindow(HostProc, nullptr);
    InitQKUsb(0, host);
    // A timer keeps the pump waking while the library has not yet opened the box.
    double end = vmcheck::NowMs() + 3000;
    while (box->opens.load() == 0 && vmcheck::NowMs() < end) {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
        usleep(1000);
    }
    if (!Check(box->opens.load() > 0, "library opened the benchmark box")) {
        return;
    }
    std::vector<double> latencies;
    double cpu = 0;
    for (int i = 0; i < kWarmup + kReports; ++i) {
        if (i == kWarmup) {
            cpu = CpuMs();
        }
        usleep(kGapUs);
        double t0 = vmcheck::NowMs();
        vmbox::BoxSendInput(box, kRingReport, sizeof(kRingReport));
        bool seen = AwaitRing();
        double t1 = vmcheck::NowMs();
        if (i >= kWarmup && seen) {
            latencies.push_back(t1 - t0);
        }
    }
    cpu = CpuMs() - cpu;
    Report("library", latencies, cpu);
    EndQKUsb();
    LbDestroyWindow(host);
}

void BenchHidapi(vmbox::UhidBox* box) {
    hid_init();
    std::string node = vmbox::BoxNode(*box);
    hid_device* device = hid_open_path(node.c_str());
    if (!Check(device != nullptr, "hidapi opened %s", node.c_str())) {
        return;
    }
    vmbox::BoxWaitOpen(box, 2000);
    std::vector<double> latencies;
    double cpu = 0;
    unsigned char buffer[64];
    for (int i = 0; i < kWarmup + kReports; ++i) {
        if (i == kWarmup) {
            cpu = CpuMs();
        }
        usleep(kGapUs);
        double t0 = vmcheck::NowMs();
        vmbox::BoxSendInput(box, kRingReport, sizeof(kRingReport));
        int got = hid_read_timeout(device, buffer, sizeof(buffer), 1000);
        double t1 = vmcheck::NowMs();
        if (i >= kWarmup && got > 0) {
            latencies.push_back(t1 - t0);
        }
    }
    cpu = CpuMs() - cpu;
    Report("hidapi", latencies, cpu);
    hid_close(device);
    hid_exit();
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vmbox::UhidBox box;
    if (!Check(vmbox::BoxCreate(&box, vmbox::kModels[0], "bench"), "benchmark box (key 1)")) {
        return vmcheck::Summary("vm-bench");
    }
    BenchLibrary(&box);
    BenchHidapi(&box);
    vmbox::BoxDestroy(&box);
    return vmcheck::Summary("vm-bench");
}
