// SPDX-License-Identifier: MIT
// Latency and processor time per input report, from the report entering the kernel through
// uhid to the host seeing it, on the same virtual box:
//   library   the library's host message, dispatched by the host's pump;
//   hidapi-w  hidapi used for the same job: a thread waiting in hid_read_timeout posts the
//             host the same message through the same pump (like for like);
//   hidapi-q  hid_read_timeout called on the sending thread once the report is waiting: no
//             thread waits or wakes, so this is the floor of any read path.
// The three run in turns, 21 rounds each, so that a slow stretch of the emulated machine
// falls on all of them. Processor time is the whole process's over the measured reports, idle
// gaps included, divided by the reports, and split by thread: the host's (the sender's),
// the reading threads (the library's or hidapi's), and the virtual box's.
// All of it runs twice: with io_uring, where the library's reader blocks in read(), and with
// io_uring refused by a seccomp filter, where it waits on the node and then reads. Each time
// it also says where the reader waits and how long a waiting reader takes to stop.
#include <dirent.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "platform/platform.h"
#include "tests/vm/uhid_box.h"
#include "tests/vm/vm_check.h"

using vmcheck::Check;

namespace {

constexpr int kRounds = 21;
constexpr int kWarmup = 5;
constexpr int kReportsPerRound = 30;
// Reports as a box sends them, one at a time: each finds every thread waiting.
constexpr useconds_t kGapUs = 30000;

// The library at most 3 % slower and costlier per report than hidapi (identical shapes differ
// by 5 to 8 % per round here).
constexpr double kGoalRatio = 1.03;

// Key 1: a ringing frame FF 01 E5 in one report.
const unsigned char kRingReport[8] = {0x03, 0xFF, 0x01, 0xE5};

// Processor time of each thread of the process in nanoseconds, from the scheduler's own
// accounting.
using ThreadTimes = std::map<int, double>;

ThreadTimes TakeThreadTimes() {
    ThreadTimes times;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return times;
    }
    while (dirent* entry = readdir(tasks)) {
        int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
        if (FILE* file = std::fopen(path, "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(file, "%llu", &ns) == 1) {
                times[tid] = static_cast<double>(ns);
            }
            std::fclose(file);
        }
    }
    closedir(tasks);
    return times;
}

struct Result {
    double medianMs = 0;
    double processorUs = 0;  // per report
};

struct Totals {
    std::vector<double> latenciesMs;
    std::vector<double> readMs;  // to the moment the reading thread has the report
    double hostNs = 0;
    double readingNs = 0;
    double boxNs = 0;
    std::vector<Result> rounds;
};

// Adds what each thread spent since `before`. Threads that ended meanwhile are not seen, so
// every reading thread is still running when this is called.
void AddThreadTimes(Totals* totals, const ThreadTimes& before, int boxThread) {
    ThreadTimes after = TakeThreadTimes();
    int self = getpid();
    for (const auto& [tid, ns] : after) {
        auto earlier = before.find(tid);
        double spent = ns - (earlier != before.end() ? earlier->second : 0);
        if (tid == self) {
            totals->hostNs += spent;
        } else if (tid == boxThread) {
            totals->boxNs += spent;
        } else {
            totals->readingNs += spent;
        }
    }
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Result Summarize(const Totals& totals) {
    size_t n = totals.latenciesMs.size();
    if (n == 0) {
        return {};
    }
    double ns = totals.hostNs + totals.readingNs + totals.boxNs;
    return {Median(totals.latenciesMs), ns / 1000 / static_cast<double>(n)};
}

void Print(const char* name, Totals totals) {
    std::vector<double>& latencies = totals.latenciesMs;
    std::sort(latencies.begin(), latencies.end());
    size_t n = latencies.size();
    if (!Check(n > 0, "%s: reports arrived", name)) {
        return;
    }
    auto perReport = [n](double ns) { return ns / 1000 / static_cast<double>(n); };
    std::printf(
        "vm-bench: %-8s latency median %6.1f us, p90 %6.1f us, max %7.1f us; processor %6.1f "
        "us per report (host %5.1f, reading %5.1f, box %5.1f; %zu reports)\n",
        name, latencies[n / 2] * 1000, latencies[n * 9 / 10] * 1000, latencies[n - 1] * 1000,
        Summarize(totals).processorUs, perReport(totals.hostNs), perReport(totals.readingNs),
        perReport(totals.boxNs), n);
    if (!totals.readMs.empty()) {
        std::printf("vm-bench: %-8s read by the reading thread: median %6.1f us (%zu reports)\n",
                    name, Median(totals.readMs) * 1000, totals.readMs.size());
    }
}

std::atomic<bool> g_ring{false};
// When the host's window procedure had the ringing event.
std::atomic<double> g_ringAt{0};
// When the reading thread last had a report: the library's receive trace, or hid_read's return.
std::atomic<double> g_readAt{0};

int LINEBOX_CALL ReceiveTrace(const unsigned char*, int) {
    g_readAt = vmcheck::NowMs();
    return 0;
}
std::atomic<bool> g_attached{false};
LbWindow g_host = nullptr;

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_RINGING) {
        g_ringAt = vmcheck::NowMs();
        g_ring = true;
    }
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_DEVICE_INSERTED) {
        g_attached = true;
    }
    return 0;
}

// Pumps messages until `done` holds, at most `timeoutMs`.
bool PumpUntil(const std::atomic<bool>& done, double timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    while (!done) {
        double left = end - vmcheck::NowMs();
        if (left <= 0 || LbWaitMessage(static_cast<uint32_t>(left) + 1) != 1) {
            break;
        }
        LbMessage message;
        if (LbGetMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
    }
    // As a host's message loop goes on after an event: what was posted behind it is handled
    // now, not while the next report is on its way.
    LbMessage message;
    while (done && LbPeekMessage(&message) == 1) {
        LbDispatchMessage(&message);
    }
    return done;
}

// Waits for the ringing event through the message pump, at most a second.
bool AwaitRing() {
    g_ring = false;
    return PumpUntil(g_ring, 1000);
}

// One round: send reports one at a time; `receive` waits until the host has the report. The
// latency ends when the host's window procedure has the event, or, where no window takes it
// (hidapi-q), when `receive` returns.
template <typename Receive>
void MeasureRound(Totals* totals, vmbox::UhidBox* box, Receive receive) {
    Totals round;
    ThreadTimes before;
    for (int i = 0; i < kWarmup + kReportsPerRound; ++i) {
        if (i == kWarmup) {
            before = TakeThreadTimes();
        }
        usleep(kGapUs);
        g_readAt = 0;
        g_ringAt = 0;
        double t0 = vmcheck::NowMs();
        vmbox::BoxSendInput(box, kRingReport, sizeof(kRingReport));
        bool seen = receive();
        double t1 = g_ringAt.load() >= t0 ? g_ringAt.load() : vmcheck::NowMs();
        if (i >= kWarmup && seen) {
            round.latenciesMs.push_back(t1 - t0);
            if (g_readAt.load() >= t0) {
                round.readMs.push_back(g_readAt.load() - t0);
            }
        }
    }
    AddThreadTimes(&round, before, box->threadId.load());
    totals->rounds.push_back(Summarize(round));
    totals->latenciesMs.insert(totals->latenciesMs.end(), round.latenciesMs.begin(),
                               round.latenciesMs.end());
    totals->readMs.insert(totals->readMs.end(), round.readMs.begin(), round.readMs.end());
    totals->hostNs += round.hostNs;
    totals->readingNs += round.readingNs;
    totals->boxNs += round.boxNs;
}

// Whether a thread of this process sits in read() of the node now.
bool SomeThreadReads(const std::string& node) {
    bool found = false;
    DIR* tasks = opendir("/proc/self/task");
    while (tasks != nullptr && !found) {
        dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            break;
        }
        std::string folder = std::string("/proc/self/task/") + entry->d_name;
        FILE* file = std::fopen((folder + "/syscall").c_str(), "r");
        long number = -1;
        unsigned long fd = 0;
        if (file != nullptr) {
            found = std::fscanf(file, "%ld %lx", &number, &fd) == 2 && number == SYS_read;
            std::fclose(file);
        }
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        found = found && readlink(link.c_str(), target, sizeof(target) - 1) > 0 && node == target;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return found;
}

// When the library's reader thread said it ended (its end trace).
std::atomic<double> g_readerEndedAt{0};

void CatchReaderEnd(const char* text) {
    if (std::strncmp(text, ">>>>>> Usb Read Thead", 21) == 0) {
        g_readerEndedAt = vmcheck::NowMs();
    }
}

struct StopTimes {
    std::vector<double> libraryMs;  // EndQKUsb called to the reader's end trace
};

bool LibraryRound(Totals* totals, StopTimes* stops, vmbox::UhidBox* box, const std::string& node,
                  bool expectBlockingRead) {
    g_attached = false;
    SetTraceLogCallback(ReceiveTrace, nullptr);
    InitQKUsb(0, g_host);
    // The pump runs the library's detection until the box is reported; reports sent before
    // that could reach a handle that is not the reader's.
    bool opened = Check(PumpUntil(g_attached, 3000), "library reported the benchmark box");
    if (opened) {
        MeasureRound(totals, box, AwaitRing);
        usleep(kGapUs);
        bool reads = SomeThreadReads(node);
        if (totals->rounds.size() == 1) {
            Check(reads == expectBlockingRead, "the library's reader %s in read() of %s",
                  expectBlockingRead ? "waits" : "does not wait", node.c_str());
        }
    }
    // The trace is caught only here: formatting it for every report would weigh on the rounds.
    void (*debugOutput)(const char*) = g_platformCalls.debugOutput;
    g_readerEndedAt = 0;
    g_platformCalls.debugOutput = CatchReaderEnd;
    double t0 = vmcheck::NowMs();
    EndQKUsb();
    g_platformCalls.debugOutput = debugOutput;
    if (opened && g_readerEndedAt.load() >= t0) {
        stops->libraryMs.push_back(g_readerEndedAt.load() - t0);
    }
    return opened;
}

struct HidapiReader {
    hid_device* device = nullptr;
    std::atomic<bool> stop{false};
};

// Waits without a time-out, as the library's reader does; one more report ends it.
void* HidapiReaderThread(void* argument) {
    auto* reader = static_cast<HidapiReader*>(argument);
    unsigned char buffer[64];
    for (;;) {
        int got = hid_read_timeout(reader->device, buffer, sizeof(buffer), -1);
        if (reader->stop.load() || got < 0) {
            return nullptr;
        }
        if (got > 0) {
            g_readAt = vmcheck::NowMs();
            LbPostMessage(g_host, LINEBOX_EVENT_MESSAGE, LB_EVT_RINGING, 0);
        }
    }
}

bool HidapiWaitingRound(Totals* totals, vmbox::UhidBox* box, hid_device* device) {
    HidapiReader reader;
    reader.device = device;
    pthread_t thread;
    if (!Check(pthread_create(&thread, nullptr, HidapiReaderThread, &reader) == 0,
               "hidapi reader thread")) {
        return false;
    }
    MeasureRound(totals, box, AwaitRing);
    reader.stop = true;
    vmbox::BoxSendInput(box, kRingReport, sizeof(kRingReport));
    pthread_join(thread, nullptr);
    return true;
}

void HidapiQueuedRound(Totals* totals, vmbox::UhidBox* box, hid_device* device) {
    MeasureRound(totals, box, [device] {
        unsigned char buffer[64];
        return hid_read_timeout(device, buffer, sizeof(buffer), 1000) > 0;
    });
}

// What one read of a report that is already waiting costs, after a pause as long as the one
// between reports. A reader that waits for the node first pays it after the wake, on the way
// to the host; a read that blocks has most of it behind it when the report comes.
void MeasureWaitingRead(vmbox::UhidBox* box, const std::string& node) {
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!Check(fd >= 0, "opened %s for the read figure", node.c_str())) {
        return;
    }
    vmbox::BoxWaitOpen(box, 2000);
    std::vector<double> costs;
    unsigned char buffer[64];
    for (int i = 0; i < kWarmup + kReportsPerRound; ++i) {
        vmbox::BoxSendInput(box, kRingReport, sizeof(kRingReport));
        pollfd entry{fd, POLLIN, 0};
        bool waiting = poll(&entry, 1, 1000) == 1;
        usleep(kGapUs);
        double t0 = vmcheck::NowMs();
        ssize_t got = read(fd, buffer, sizeof(buffer));
        double t1 = vmcheck::NowMs();
        if (i >= kWarmup && waiting && got > 0) {
            costs.push_back(t1 - t0);
        }
    }
    close(fd);
    std::printf(
        "vm-bench: one read of a waiting report %.1f us (median of %zu, each after %u ms)\n",
        Median(costs) * 1000, costs.size(), kGapUs / 1000);
}

// The ratio of each round against the other kind's run right after it, and the median of
// those: a slow stretch of the emulated machine then spoils one round, not the figure.
void PrintRatio(const char* mode, const char* against, const Totals& library, const Totals& other) {
    std::vector<double> latency;
    std::vector<double> processor;
    for (size_t i = 0; i < library.rounds.size() && i < other.rounds.size(); ++i) {
        const Result& ours = library.rounds[i];
        const Result& theirs = other.rounds[i];
        if (ours.medianMs > 0 && theirs.medianMs > 0 && theirs.processorUs > 0) {
            latency.push_back(ours.medianMs / theirs.medianMs);
            processor.push_back(ours.processorUs / theirs.processorUs);
        }
    }
    if (!latency.empty()) {
        double latencyRatio = Median(latency);
        double processorRatio = Median(processor);
        std::printf(
            "vm-bench: %s: library / %-8s latency %.3f, processor %.3f (median of %zu rounds; "
            "goal at most %.2f: %s)\n",
            mode, against, latencyRatio, processorRatio, latency.size(), kGoalRatio,
            latencyRatio <= kGoalRatio && processorRatio <= kGoalRatio ? "met" : "not met");
    }
}

// A reader of the backend alone, as the library's reader waits: its read and a stop event in
// one wait set, on a thread of its own.
struct BackendReader {
    PlatDevice device;
    PlatTransfer* transfer;
    PlatWaitSet set;
    std::atomic<double> endedAt{0};
    unsigned char buffer[16];
};

void* BackendReaderThread(void* argument) {
    auto* reader = static_cast<BackendReader*>(argument);
    uint32_t count = 0;
    if (PlatStartRead(reader->device, reader->transfer, reader->buffer, 9, &count) ==
        PLAT_IO_PENDING) {
        PlatWaitSetWait(reader->set, PLAT_INFINITE);
    }
    reader->endedAt = vmcheck::NowMs();
    return nullptr;
}

// How long a reader waiting for a report takes to stop: from the stop event's set to the
// wait's return, and to the thread's end.
void MeasureReaderStop(const char* mode, const std::string& node, const StopTimes& stops) {
    BackendReader reader{};
    reader.device = PlatHidOpen(node.c_str(), false);
    reader.transfer = PlatCreateTransfer();
    PlatHandle stop = PlatCreateEvent(nullptr);
    PlatHandle handles[2] = {PlatTransferEvent(reader.transfer), stop};
    reader.set = PlatCreateWaitSet(handles, 2);
    if (!Check(reader.device != nullptr && reader.transfer != nullptr && reader.set != nullptr,
               "a reader of the backend on %s", node.c_str())) {
        return;
    }
    std::vector<double> returnMs;
    std::vector<double> goneMs;
    for (int i = 0; i < kRounds; ++i) {
        pthread_t thread;
        reader.endedAt = 0;
        if (pthread_create(&thread, nullptr, BackendReaderThread, &reader) != 0) {
            break;
        }
        usleep(kGapUs);
        double t0 = vmcheck::NowMs();
        PlatSetEvent(stop);
        pthread_join(thread, nullptr);
        double t1 = vmcheck::NowMs();
        returnMs.push_back(reader.endedAt.load() - t0);
        goneMs.push_back(t1 - t0);
        PlatResetEvent(stop);
        PlatCancelTransfers(reader.device, reader.transfer);
        uint32_t count = 0;
        PlatFinishTransfer(reader.device, reader.transfer, &count);
    }
    std::printf(
        "vm-bench: %s: a waiting reader stops in %.3f ms, its thread is gone in %.3f ms "
        "(median of %zu); the library's reader ends %.1f ms after EndQKUsb (median of %zu)\n",
        mode, Median(returnMs), Median(goneMs), returnMs.size(), Median(stops.libraryMs),
        stops.libraryMs.size());
    PlatDestroyWaitSet(reader.set);
    PlatDestroyTransfer(reader.transfer);
    PlatCloseHandle(stop);
    PlatHidClose(reader.device);
}

// From here on io_uring_setup fails with EPERM in every thread of the process, as under a
// container's seccomp profile.
bool RefuseIoUring() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// The library against hidapi in interleaved rounds; false when a round could not run.
bool RunRounds(const char* mode, vmbox::UhidBox* box, const std::string& node,
               bool expectBlockingRead, bool withQueued) {
    Totals library;
    Totals waiting;
    Totals queued;
    StopTimes stops;
    bool going = true;
    for (int round = 0; round < kRounds && going; ++round) {
        going = LibraryRound(&library, &stops, box, node, expectBlockingRead);
        hid_device* device = going ? hid_open_path(node.c_str()) : nullptr;
        going = going &&
                Check(device != nullptr, "hidapi opened %s (round %d)", node.c_str(), round + 1);
        if (going) {
            vmbox::BoxWaitOpen(box, 2000);
            going = HidapiWaitingRound(&waiting, box, device);
            if (withQueued) {
                HidapiQueuedRound(&queued, box, device);
            }
        }
        if (device != nullptr) {
            hid_close(device);
        }
    }
    std::printf("vm-bench: %s:\n", mode);
    Print("library", library);
    Print("hidapi-w", waiting);
    if (withQueued) {
        Print("hidapi-q", queued);
    }
    PrintRatio(mode, "hidapi-w", library, waiting);
    if (withQueued) {
        PrintRatio(mode, "hidapi-q", library, queued);
    }
    MeasureReaderStop(mode, node, stops);
    return going;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vmbox::UhidBox box;
    if (!Check(vmbox::BoxCreate(&box, vmbox::kModels[0], "bench"), "benchmark box (key 1)")) {
        return vmcheck::Summary("vm-bench");
    }
    g_host = LbCreateWindow(HostProc, nullptr);
    {
        // What one clock read costs here: on an emulated machine it can be a trap.
        double t0 = vmcheck::NowMs();
        timespec ts;
        for (int i = 0; i < 1000; ++i) {
            clock_gettime(CLOCK_MONOTONIC, &ts);
        }
        double t1 = vmcheck::NowMs();
        for (int i = 0; i < 1000; ++i) {
            clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        }
        double t2 = vmcheck::NowMs();
        for (int i = 0; i < 1000; ++i) {
            syscall(SYS_getppid);
        }
        double t3 = vmcheck::NowMs();
        std::printf("vm-bench: one clock read %.2f us, coarse %.2f us; one system call %.2f us\n",
                    t1 - t0, t2 - t1, t3 - t2);
    }
    std::string node = vmbox::BoxNode(box);
    MeasureWaitingRead(&box, node);
    hid_init();
    std::printf(
        "vm-bench: library: to the host's message; hidapi-w: a thread waiting in "
        "hid_read_timeout posts the same message; hidapi-q: hid_read_timeout on a report "
        "already waiting\n");
    if (RunRounds("with io_uring", &box, node, true, true)) {
        if (Check(RefuseIoUring(), "io_uring refused from here on (seccomp)")) {
            RunRounds("io_uring refused", &box, node, false, false);
        }
    }
    hid_exit();
    LbDestroyWindow(g_host);
    vmbox::BoxDestroy(&box);
    return vmcheck::Summary("vm-bench");
}
