#include "platform/sim/sim_schedule.h"

#include <cstring>
#include <mutex>

#include "platform/sim/sim_state.h"

SimScheduler::~SimScheduler() {
    {
        std::lock_guard<std::mutex> hold(g_simLock);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SimScheduler::Add(int id, const unsigned char* report, uint32_t length, int delayMs) {
    if (length > LB_SIM_MAX_REPORT || stopping_) {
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
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            // No thread, no delayed answers: the box stays silent, and nothing throws out of
            // the C calls.
            Clear();
            return;
        }
    }
    wake_.notify_all();
}

void SimScheduler::Clear() {
    for (Entry& entry : entries_) {
        entry.used = false;
    }
}

void SimScheduler::Run() {
    std::unique_lock<std::mutex> hold(g_simLock);
    while (!stopping_) {
        Entry* next = nullptr;
        for (Entry& entry : entries_) {
            if (entry.used && (next == nullptr || entry.due < next->due)) {
                next = &entry;
            }
        }
        if (next == nullptr) {
            wake_.wait(hold);
            continue;
        }
        if (std::chrono::steady_clock::now() < next->due) {
            wake_.wait_until(hold, next->due);
            continue;
        }
        next->used = false;
        SimInterface* device = SimFindInterface(next->id);
        if (device != nullptr && device->plugged) {
            SimQueueInput(device, next->data, next->length);
        }
    }
}
