// SPDX-License-Identifier: MIT
// A host whose thread does not pump for 60 s (a modal dialog, a debugger) while four simulated
// boxes, one of each model, upload number records at their full rate: one input report per
// millisecond, the fastest a full-speed USB HID box can send. Afterwards the host pumps and
// reads each upload's text in its handler from its box's decode buffer. Printed per box: the
// records sent, the uploads delivered and the numbers that were the upload's own, and the most
// memory the library held for the host meanwhile, against its bound. The program fails when an
// upload or a number is lost or the bound is passed. LINEBOX_BLOCKED_SECONDS shortens the span
// for a quick look.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_pump.h"
#include "decode/held_chunks.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"
#include "transport/transport_state.h"

namespace {

constexpr int kDefaultBlockedSeconds = 60;

struct Box {
    int model;
    uintptr_t code;  // each box uploads its own kind of record, so the host knows its box
    int reportsPerRecord;
    int id = 0;
    int slot = 0;
    std::atomic<int> sent{0};
    int delivered = 0;
    int ownNumbers = 0;
};

Box g_boxes[] = {{1, LB_EVT_MISSED_CALL_UPLOAD, 2},
                 {2, LB_EVT_ANSWERED_CALL_UPLOAD, 2},
                 {3, LB_EVT_INCOMING_CALL, 5},
                 {4, LB_EVT_DIALLED_NUMBER_UPLOAD, 3}};

unsigned char Bcd(int value) {
    return static_cast<unsigned char>(value / 10 << 4 | value % 10);
}

// Record i: time stamp 12 25 14 30, then the eight digits of i.
std::vector<unsigned char> Record(uintptr_t code, int i) {
    const unsigned char d[] = {Bcd(i / 1000000 % 100), Bcd(i / 10000 % 100), Bcd(i / 100 % 100),
                               Bcd(i % 100)};
    if (code == LB_EVT_DIALLED_NUMBER_UPLOAD) {
        std::vector<unsigned char> frame = {0xFF, 0x10, 0xD6, 0x0C, 0x19, 0x0E,
                                            0x1E, d[0], d[1], d[2], d[3]};
        frame.insert(frame.end(), 7, 0x00);
        return frame;
    }
    const unsigned char type = code == LB_EVT_INCOMING_CALL          ? 0xD1
                               : code == LB_EVT_ANSWERED_CALL_UPLOAD ? 0xD5
                                                                     : 0xD4;
    return {0xFF, 0x0B, type, 0x00, 0x10, 0x0C, 0x19, 0x0E, 0x1E, d[0], d[1], d[2], d[3]};
}

std::string RecordText(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "12251430%08d", i);
    return text;
}

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t code, intptr_t) {
    if (message != LINEBOX_EVENT_MESSAGE) {
        return 0;
    }
    for (Box& box : g_boxes) {
        if (box.code != code) {
            continue;
        }
        LbDecodeBuffer* buffer = GetDecodeBuff(box.slot);
        if (buffer != nullptr &&
            std::string(reinterpret_cast<const char*>(buffer->numberText),
                        static_cast<size_t>(buffer->numberLength)) == RecordText(box.delivered)) {
            ++box.ownNumbers;
        }
        ++box.delivered;
    }
    return 0;
}

// The box's full rate: one report a millisecond, as many records as that carries.
void Upload(Box* box, const std::atomic<bool>* stop) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop->load(); ++i) {
        const std::vector<unsigned char> bytes = Record(box->code, i);
        while (LbSimFeedBytes(box->id, bytes.data(), static_cast<int>(bytes.size()), 0) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        box->sent.store(i + 1);
        next += std::chrono::milliseconds(box->reportsPerRecord);
        std::this_thread::sleep_until(next);
    }
}

// Peak resident memory of the process, in KiB.
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

int SlotOfModel(int model) {
    for (int slot = 1; slot <= 8; ++slot) {
        DeviceRecordRef record(slot);
        if (record && record->profile.model == model) {
            return slot;
        }
    }
    return 0;
}

}  // namespace

int main() {
    char runtime[] = "/tmp/linebox-blocked-bench-XXXXXX";
    if (mkdtemp(runtime) == nullptr) {
        std::printf("blocked host bench: no runtime folder\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    unsetenv("SW_VER_PHONE_DEV");
    const char* seconds = std::getenv("LINEBOX_BLOCKED_SECONDS");
    const int blockedSeconds =
        seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : kDefaultBlockedSeconds;

    for (Box& box : g_boxes) {
        box.id = LbSimPlugBox(box.model);
    }
    LbWindow host = LbCreateWindow(HostProc, nullptr);
    bool ok = InitQKUsb(0, host) == 1;
    ok = ok && PumpUntil(
                   [] {
                       for (const Box& box : g_boxes) {
                           LbSimInfo info{};
                           if (LbSimGetInfo(box.id, &info) != 1 || info.pendingReads == 0) {
                               return false;
                           }
                       }
                       return true;
                   },
                   5000);
    PumpUntil([] { return false; }, 300);
    for (Box& box : g_boxes) {
        box.slot = SlotOfModel(box.model);
        ok = ok && box.slot != 0;
    }
    if (!ok) {
        std::printf("blocked host bench: the boxes did not open\n");
        return 1;
    }

    const long residentBefore = PeakResidentKiB();
    std::atomic<bool> stop{false};
    std::vector<std::thread> uploads;
    for (Box& box : g_boxes) {
        uploads.emplace_back(Upload, &box, &stop);
    }
    // The host's thread is busy elsewhere: nothing is pumped.
    std::this_thread::sleep_for(std::chrono::seconds(blockedSeconds));
    stop = true;
    for (std::thread& upload : uploads) {
        upload.join();
    }
    const double pumpStart = NowMs();
    auto allDelivered = [] {
        for (const Box& box : g_boxes) {
            if (box.delivered < box.sent.load()) {
                return false;
            }
        }
        return true;
    };
    // Until everything arrived, or nothing more has arrived for 10 s.
    for (int lastTotal = -1;;) {
        PumpUntil(allDelivered, 10000);
        int total = 0;
        for (const Box& box : g_boxes) {
            total += box.delivered;
        }
        if (allDelivered() || total == lastTotal) {
            break;
        }
        lastTotal = total;
    }
    const double pumpMs = NowMs() - pumpStart;
    const size_t heldPeak = HeldMemoryPeak();
    const long residentPeak = PeakResidentKiB();
    EndQKUsb();
    LbDestroyWindow(host);
    LbSimReset();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);

    bool met = true;
    std::printf("host blocked %d s while four boxes upload at one report per ms:\n",
                blockedSeconds);
    for (const Box& box : g_boxes) {
        const int sent = box.sent.load();
        const bool whole = box.delivered == sent && box.ownNumbers == sent;
        met = met && whole;
        std::printf(
            "  model %d: %d records sent (%.0f/s), %d uploads delivered, %d with their own "
            "number: %s\n",
            box.model, sent, sent / static_cast<double>(blockedSeconds), box.delivered,
            box.ownNumbers, whole ? "MET" : "MISSED");
    }
    const bool bounded = heldPeak <= kHeldMemoryLimit;
    met = met && bounded;
    std::printf("  delivered within %.0f ms of pumping again\n", pumpMs);
    std::printf(
        "  memory the library held for the host at the peak: %.1f KiB (bound %zu KiB): %s\n",
        static_cast<double>(heldPeak) / 1024.0, kHeldMemoryLimit / 1024,
        bounded ? "MET" : "MISSED");
    std::printf("  process peak resident memory: %ld KiB, %ld KiB more than before the uploads\n",
                residentPeak, residentPeak - residentBefore);
    return met ? 0 : 1;
}
