// SPDX-License-Identifier: MIT
#include "tests/vm/uhid_box.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/vm/vm_check.h"

namespace vmbox {

namespace {

bool WriteEvent(int fd, const uhid_event& event) {
    return write(fd, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

void Acknowledge(UhidBox* box) {
    // Key 2: header with bit 7 set and no payload, behind report ID 3.
    unsigned char ack[9] = {box->model->reportId, 0x80};
    BoxSendInput(box, ack, sizeof(ack));
}

void* BoxThread(void* argument) {
    auto* box = static_cast<UhidBox*>(argument);
    box->threadId = static_cast<int>(gettid());
    for (;;) {
        pollfd wait = {box->fd, POLLIN, 0};
        int ready = poll(&wait, 1, 50);
        if (box->stopping.load()) {
            return nullptr;
        }
        if (ready <= 0) {
            continue;
        }
        if ((wait.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return nullptr;
        }
        uhid_event event;
        ssize_t got = read(box->fd, &event, sizeof(event));
        if (got <= 0) {
            return nullptr;
        }
        switch (event.type) {
            case UHID_START:
                box->started = true;
                break;
            case UHID_OPEN:
                box->opens++;
                break;
            case UHID_CLOSE:
                box->opens--;
                break;
            case UHID_STOP:
                return nullptr;
            case UHID_OUTPUT: {
                {
                    std::lock_guard<std::mutex> hold(box->lock);
                    int i = box->outputCount.load();
                    if (i < kMaxOutputs) {
                        OutputReport& out = box->outputs[i];
                        out.atMs = vmcheck::NowMs();
                        out.size = event.u.output.size;
                        std::memcpy(out.bytes, event.u.output.data,
                                    out.size < sizeof(out.bytes) ? out.size : sizeof(out.bytes));
                        box->outputCount.store(i + 1);
                    }
                }
                if (box->acknowledge) {
                    Acknowledge(box);
                }
                break;
            }
            case UHID_GET_REPORT: {
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = event.u.get_report.id;
                reply.u.get_report_reply.err = 5;  // no feature reports on these boxes
                WriteEvent(box->fd, reply);
                break;
            }
            case UHID_SET_REPORT: {
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = event.u.set_report.id;
                reply.u.set_report_reply.err = 5;
                WriteEvent(box->fd, reply);
                break;
            }
            default:
                break;
        }
    }
}

bool ReadText(const char* path, char* text, size_t capacity) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, text, capacity - 1);
    close(fd);
    if (got < 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

bool WaitFor(const std::atomic<bool>& flag, int timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    while (!flag.load()) {
        if (vmcheck::NowMs() > end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

}  // namespace

bool BoxCreate(UhidBox* box, const BoxModel& model, const char* uniq) {
    // A box destroyed before starts afresh: its thread must not see the old stop, and its
    // output reports are those of the new device only.
    box->stopping = false;
    box->started = false;
    box->opens = 0;
    box->outputCount = 0;
    box->threadId = 0;
    box->model = &model;
    box->uniq = uniq;
    box->acknowledge = model.opensAs == 2;
    box->fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (box->fd < 0) {
        return false;
    }
    uhid_event event{};
    event.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(event.u.create2.name), sizeof(event.u.create2.name),
                  "linebox vm %s", model.name);
    std::snprintf(reinterpret_cast<char*>(event.u.create2.phys), sizeof(event.u.create2.phys),
                  "vm/%s", uniq);
    std::snprintf(reinterpret_cast<char*>(event.u.create2.uniq), sizeof(event.u.create2.uniq), "%s",
                  uniq);
    std::memcpy(event.u.create2.rd_data, model.descriptor, model.descriptorLength);
    event.u.create2.rd_size = static_cast<uint16_t>(model.descriptorLength);
    event.u.create2.bus = BUS_USB;
    event.u.create2.vendor = model.vendorId;
    event.u.create2.product = model.productId;
    event.u.create2.version = 0x0100;
    if (!WriteEvent(box->fd, event) || pthread_create(&box->thread, nullptr, BoxThread, box) != 0) {
        close(box->fd);
        box->fd = -1;
        return false;
    }
    box->threadRunning = true;
    // Arrival times measure the library's pacing: the box must not wait behind busy threads.
    sched_param priority{};
    priority.sched_priority = 10;
    pthread_setschedparam(box->thread, SCHED_FIFO, &priority);
    if (!WaitFor(box->started, 3000)) {
        return false;
    }
    double end = vmcheck::NowMs() + 3000;
    while (vmcheck::NowMs() < end) {
        std::string node = BoxNode(*box);
        struct stat info;
        if (!node.empty() && stat(node.c_str(), &info) == 0) {
            return true;
        }
        usleep(2000);
    }
    return false;
}

void BoxDestroy(UhidBox* box) {
    if (box->fd < 0) {
        return;
    }
    uhid_event event{};
    event.type = UHID_DESTROY;
    WriteEvent(box->fd, event);
    box->stopping = true;
    if (box->threadRunning) {
        pthread_join(box->thread, nullptr);
        box->threadRunning = false;
    }
    close(box->fd);
    box->fd = -1;
}

std::string BoxNode(const UhidBox& box) {
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr) {
        return "";
    }
    std::string found;
    std::string want = "HID_UNIQ=" + box.uniq + "\n";
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) {
            continue;
        }
        char path[300];
        char text[4096];
        std::snprintf(path, sizeof(path), "/sys/class/hidraw/%s/device/uevent", entry->d_name);
        if (ReadText(path, text, sizeof(text)) && std::strstr(text, want.c_str()) != nullptr) {
            found = std::string("/dev/") + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool BoxWaitOpen(UhidBox* box, int timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    while (box->opens.load() <= 0) {
        if (vmcheck::NowMs() > end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

bool BoxSendInput(UhidBox* box, const unsigned char* bytes, size_t length) {
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<uint16_t>(length);
    std::memcpy(event.u.input2.data, bytes, length);
    return WriteEvent(box->fd, event);
}

bool BoxWaitOutputs(UhidBox* box, int count, int timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    while (box->outputCount.load() < count) {
        if (vmcheck::NowMs() > end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

bool BoxOutput(UhidBox* box, int i, OutputReport* out) {
    std::lock_guard<std::mutex> hold(box->lock);
    if (i < 0 || i >= box->outputCount.load()) {
        return false;
    }
    *out = box->outputs[i];
    return true;
}

}  // namespace vmbox
