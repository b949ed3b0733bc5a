// SPDX-License-Identifier: MIT
// Frames decoded per second through the real ReceiveCallback, with an in-memory read slot and
// silent platform calls, and the number of heap allocations on the receive path (must be 0),
// also when the events go through a device's outbox.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/driver_table.h"
#include "base/host_window.h"
#include "decode/decode_sink.h"
#include "decode/decode_target.h"
#include "decode/event_outbox.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"

// ---- Allocation counting -----------------------------------------------------------------
// Every global allocation of the program is counted while g_counting is set.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void Count() {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

namespace {
void* CountedAllocation(std::size_t size) {
#if !defined(__GLIBC__)
    Count();  // with glibc the malloc below counts it
#endif
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return CountedAllocation(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

#if defined(__GLIBC__)
// C allocations too: glibc lets a program replace malloc and reach its own under these names.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    Count();
    return __libc_realloc(p, size);
}
#endif

namespace {

constexpr double kTargetFramesPerSecond = 1000000.0;
constexpr int kReportSize = 8;  // box payloads arrive in reports of about this size

// A day's traffic in miniature: mostly hook, ring, key and DTMF frames, now and then a caller ID.
const uint8_t kTraffic[] = {
    0xFF, 0x01, 0xE5,                                                              // ringing
    0xFF, 0x01, 0xE5,                                                              // ringing
    0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55,  // caller ID
    0xFF, 0x01, 0xE7,        // handset off-hook
    0xFF, 0x02, 0xD8, 0x01,  // DTMF 1
    0xFF, 0x02, 0xD8, 0x02,  // DTMF 2
    0xFF, 0x02, 0xD8, 0x03,  // DTMF 3
    0xFF, 0x02, 0xE1, 0x7D,  // key 1
    0xFF, 0x02, 0xAB, 0x06,  // status answer
    0xFF, 0x02, 0x5C, 0x10,  // volume
    0xFF, 0x01, 0xE8,        // handset on-hook
    0xFF, 0x01, 0xE3,        // hands-free off-hook
    0xFF, 0x01, 0xE4,        // hands-free on-hook
};
constexpr int kTrafficFrames = 13;
constexpr int kBatches = 20;  // frames per ReceiveCallback call: kTrafficFrames * kBatches

struct Stream {
    std::vector<uint8_t> bytes;
    size_t position = 0;
};
Stream g_stream;
LbDecodeBuffer g_buffer;

uint32_t Tick() {
    return 1000;
}
void Silent(const char*) {}
int Post(PlatWindow, uint32_t, uintptr_t, intptr_t) {
    return 1;
}
int IsWindow(PlatWindow) {
    return 1;
}
void LocalTime(PlatLocalTime* out) {
    *out = {12, 25, 14, 30};
}

int LINEBOX_CALL Read(int, unsigned char* buffer, int capacity, int, int) {
    size_t left = g_stream.bytes.size() - g_stream.position;
    size_t n = left < static_cast<size_t>(kReportSize) ? left : kReportSize;
    if (n > static_cast<size_t>(capacity)) {
        n = static_cast<size_t>(capacity);
    }
    std::memcpy(buffer, g_stream.bytes.data() + g_stream.position, n);
    g_stream.position += n;
    return static_cast<int>(n);
}

LbDecodeBuffer* LINEBOX_CALL Buffer(int) {
    return &g_buffer;
}

void Bind() {
    // The trace lines are still formatted (as on Windows, where the channel always takes them).
    g_platformCalls = {Tick, Silent, Silent, Post, IsWindow, LocalTime, nullptr};
    // A started library's window, so that every event is posted.
    g_hostWindow.store(reinterpret_cast<LbWindow>(0x7001));
    g_driverTable.readUsbDev = Read;
    g_driverTable.getDecodeBuff = Buffer;
    g_stream.bytes.clear();
    for (int i = 0; i < kBatches; ++i) {
        g_stream.bytes.insert(g_stream.bytes.end(), kTraffic, kTraffic + sizeof kTraffic);
    }
    std::memset(&g_buffer, 0, sizeof g_buffer);
}

// One call drains the whole stream, as after a burst of reports.
void DrainOnce() {
    g_stream.position = 0;
    ReceiveCallback(1);
}

void BM_ReceiveTraffic(benchmark::State& state) {
    Bind();
    for (auto _ : state) {
        DrainOnce();
    }
    const double frames = static_cast<double>(state.iterations()) * kTrafficFrames * kBatches;
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveTraffic);

// Captures the rate for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    double framesPerSecond = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("frames_per_s");
            if (it != run.counters.end()) {
                framesPerSecond = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

long AllocationsWhileDecoding() {
    Bind();
    DrainOnce();  // warm up anything lazy in the C library (stdio locale data and the like)
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 100; ++i) {
        DrainOnce();
    }
    g_counting = false;
    return g_allocations.load();
}

// The same traffic through a device's outbox, as the transport runs it: every event is
// queued, and the host's handling of each text event (its marker coming back) releases the
// next.
EventOutbox g_outbox;
uint32_t g_lastMarker = 0;

OutboxPostResult PostNowhere(const EventOutbox*, int32_t, intptr_t, bool) {
    return kOutboxPosted;
}
OutboxPostResult KeepMarker(const EventOutbox*, uint32_t marker) {
    if (marker != 0) {
        g_lastMarker = marker;
    }
    return kOutboxPosted;
}
const OutboxPorts kBenchPorts = {PostNowhere, KeepMarker};
// The library's sink without its transport: every event into the device's outbox.
const DecodeSink kOutboxSink = {QueueOutboxEvent, QueueOutboxTextEvent, nullptr, nullptr};

int ReadForTarget(const DecodeTarget*, unsigned char* buffer, int capacity) {
    return Read(1, buffer, capacity, 0, 0);
}

long AllocationsThroughOutbox() {
    Bind();
    OutboxBind(&g_outbox, &g_buffer, &kBenchPorts, nullptr, nullptr);
    const DecodeTarget target = {&g_buffer, &g_outbox, ReadForTarget, nullptr, 1};
    SetDecodeSink(&kOutboxSink);
    auto drain = [&] {
        g_stream.position = 0;
        DecodeQueued(&target);
        while (g_outbox.count > 0) {
            OutboxRelease(&g_outbox, g_lastMarker);
        }
    };
    drain();
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 100; ++i) {
        drain();
    }
    g_counting = false;
    SetDecodeSink(nullptr);
    return g_allocations.load();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    long allocations = AllocationsWhileDecoding();
    long outboxAllocations = AllocationsThroughOutbox();
    std::printf("decode: %.0f frames/s on one core, %.2f x the target of %.0f\n",
                reporter.framesPerSecond, reporter.framesPerSecond / kTargetFramesPerSecond,
                kTargetFramesPerSecond);
    std::printf("decode: %ld heap allocations on the receive path over %d frames (must be 0)\n",
                allocations, 100 * kTrafficFrames * kBatches);
    std::printf(
        "decode: %ld heap allocations through a device's outbox over %d frames (must be 0)\n",
        outboxAllocations, 100 * kTrafficFrames * kBatches);
    return allocations == 0 && outboxAllocations == 0 ? 0 : 1;
}
