// SPDX-License-Identifier: MIT
// A virtual box on /dev/uhid: the kernel sees a HID device with the model's IDs and report
// descriptor; this side plays the box. A thread answers the kernel's requests, records every
// output report with its arrival time, and for key-2 boxes sends the acknowledgement report
// after each one, as the real box does.
#ifndef LINEBOX_TOOLS_VM_UHID_BOX_H
#define LINEBOX_TOOLS_VM_UHID_BOX_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tests/vm/box_descriptors.h"

namespace vmbox {

struct OutputReport {
    double atMs;
    uint32_t size;
    unsigned char bytes[64];
};

constexpr int kMaxOutputs = 512;

struct UhidBox {
    const BoxModel* model = nullptr;
    int fd = -1;
    std::string uniq;
    pthread_t thread{};
    bool threadRunning = false;
    std::atomic<int> threadId{0};  // the box thread's kernel thread ID, once it runs
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> opens{0};  // UHID_OPEN minus UHID_CLOSE
    std::atomic<int> outputCount{0};
    std::atomic<bool> acknowledge{false};
    std::mutex lock;  // guards outputs
    OutputReport outputs[kMaxOutputs];
};

// Creates the device and waits until the kernel has started it and its hidraw node exists.
// A box destroyed with BoxDestroy may be created again; it then starts with no output reports.
bool BoxCreate(UhidBox* box, const BoxModel& model, const char* uniq);
// Unplugs the device (UHID_DESTROY) and ends the box thread.
void BoxDestroy(UhidBox* box);
// The box's hidraw node ("/dev/hidrawN"), found by its uniq in sysfs; empty when none.
std::string BoxNode(const UhidBox& box);
// Waits until someone has the node open (input sent before that is dropped by the kernel).
bool BoxWaitOpen(UhidBox* box, int timeoutMs);
// Sends one input report as hidraw will deliver it: report ID first for numbered reports.
bool BoxSendInput(UhidBox* box, const unsigned char* bytes, size_t length);
// Waits until at least `count` output reports have arrived.
bool BoxWaitOutputs(UhidBox* box, int count, int timeoutMs);
// Copies output report i; false when there is none.
bool BoxOutput(UhidBox* box, int i, OutputReport* out);

}  // namespace vmbox

#endif  // LINEBOX_TOOLS_VM_UHID_BOX_H
