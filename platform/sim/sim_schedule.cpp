// SPDX-License-Identifier: MIT
#include "platform/sim/sim_schedule.h"

#include <cstring>
#include <mutex>

#include "platform/sim/sim_state.h"

SimScheduler::~SimScheduler() {
    stopping_.store(true, std::memory_order_release);
    PlatHandle thread = thread_.load();
    PlatHandle wake = wake_.load();
    if (thread != nullptr) {
        PlatSetEvent(wake);
        PlatJoinThread(thread, PLAT_INFINITE);
        PlatCloseHandle(thread);
    }
    if (wake != nullptr) {
        PlatCloseHandle(wake);
    }
}

void SimScheduler::Add(int id, const unsigned char* report, uint32_t length, int delayMs) {
    if (length > LB_SIM_MAX_REPORT || stopping_.load(std::memory_order_acquire)) {
        return;
    }
    for (Entry& entry : entries_) {
        if (!entry.used) {
            entry.used = true;
            entry.id = id;
            entry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            entry.length = length;
            std::memcpy(entry.data, report, length);
            break;
        }
    }
    // Started on first use, so a program that never delays an answer has no extra thread.
    if (thread_.load() == nullptr) {
        if (wake_.load() == nullptr) {
            wake_.store(PlatCreateEvent(nullptr));
        }
        if (wake_.load() != nullptr) {
            thread_.store(PlatCreateThread(ThreadProc, this, 0, false));
        }
        if (thread_.load() == nullptr) {
            // No thread, no delayed answers: the box stays silent.
            Clear();
            return;
        }
    }
    PlatSetEvent(wake_.load());
}

void SimScheduler::Clear() {
    for (Entry& entry : entries_) {
        entry.used = false;
    }
}

int SimScheduler::ThreadProc(void* self) {
    static_cast<SimScheduler*>(self)->Run();
    return 0;
}

void SimScheduler::Run() {
    PlatHandle wake = wake_.load();
    while (!stopping_.load(std::memory_order_acquire)) {
        uint32_t waitMs = PLAT_INFINITE;
        // Cleared before the entries are looked at: an entry added after the look sets it again.
        PlatResetEvent(wake);
        {
            std::lock_guard<std::mutex> hold(g_simLock);
            // Earliest first, so that answers arrive in the order they fall due.
            for (;;) {
                Entry* next = nullptr;
                for (Entry& entry : entries_) {
                    if (entry.used && (next == nullptr || entry.due < next->due)) {
                        next = &entry;
                    }
                }
                if (next == nullptr) {
                    break;
                }
                auto now = std::chrono::steady_clock::now();
                if (now < next->due) {
                    // Rounded up, so that the wake-up never comes before the entry is due.
                    waitMs = static_cast<uint32_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(next->due - now).count());
                    break;
                }
                next->used = false;
                SimInterface* device = SimFindInterface(next->id);
                if (device != nullptr && device->plugged) {
                    SimQueueInput(device, next->data, next->length);
                }
            }
        }
        PlatWaitAny(&wake, 1, waitMs);
    }
}
