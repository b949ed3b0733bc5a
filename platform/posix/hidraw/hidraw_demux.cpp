// SPDX-License-Identifier: MIT
// The report sorter for nodes with several top-level collections (see hidraw_device.h). It
// runs only once such a read is pending; single-collection boxes never start it.
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/hidraw/hidraw_device.h"

namespace {

constexpr int kMaxTaken = 256;
constexpr size_t kSorterStack = 64 * 1024;

struct Taken {
    PlatTransfer* transfer;
    HidrawDevice* device;
};

struct Sorter {
    std::mutex lock;  // guards everything below, and is held while a node is read
    bool running = false;
    int set = -1;  // epoll: the nodes of the taken reads, and stopFd
    int stopFd = -1;
    pthread_t thread{};
    Taken taken[kMaxTaken] = {};
};

Sorter g_sorter;

Taken* Find(PlatTransfer* transfer) {
    for (Taken& entry : g_sorter.taken) {
        if (entry.transfer == transfer) {
            return &entry;
        }
    }
    return nullptr;
}

void Drop(Taken* entry) {
    epoll_ctl(g_sorter.set, EPOLL_CTL_DEL, entry->device->fd, nullptr);
    *entry = {};
}

// With the lock held: reads what the node has for this transfer.
void Serve(Taken* entry) {
    PlatTransfer* transfer = entry->transfer;
    uint32_t count = 0;
    int error = 0;
    switch (HidrawReadReport(entry->device, transfer->buffer, transfer->length, &count, &error)) {
        case kGotReport:
            transfer->doneCount = count;
            transfer->state.store(kTransferDone);
            break;
        case kReadFailed:
            transfer->failure = HidrawWindowsError(error);
            transfer->state.store(kTransferFailed);
            break;
        case kNoReport: {  // only other collections' reports: wait for the next
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.ptr = transfer;
            epoll_ctl(g_sorter.set, EPOLL_CTL_MOD, entry->device->fd, &again);
            return;
        }
    }
    Drop(entry);
    HidrawWake(transfer);
}

void* SorterThread(void*) {
    epoll_event events[16];
    for (;;) {
        int ready = epoll_wait(g_sorter.set, events, 16, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(g_sorter.lock);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) {
                return nullptr;  // the stop eventfd
            }
            // An event of a read taken back meanwhile finds no entry and is ignored.
            Taken* entry = Find(static_cast<PlatTransfer*>(events[i].data.ptr));
            if (entry != nullptr) {
                Serve(entry);
            }
        }
    }
}

// With the lock held.
bool StartSorter() {
    if (g_sorter.running) {
        return true;
    }
    g_sorter.set = epoll_create1(EPOLL_CLOEXEC);
    g_sorter.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = nullptr;
    pthread_attr_t attributes;
    bool started = g_sorter.set >= 0 && g_sorter.stopFd >= 0 &&
                   epoll_ctl(g_sorter.set, EPOLL_CTL_ADD, g_sorter.stopFd, &stop) == 0 &&
                   pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setstacksize(&attributes, kSorterStack);
        started = pthread_create(&g_sorter.thread, &attributes, SorterThread, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        if (g_sorter.set >= 0) {
            close(g_sorter.set);
        }
        if (g_sorter.stopFd >= 0) {
            close(g_sorter.stopFd);
        }
        g_sorter.set = g_sorter.stopFd = -1;
        return false;
    }
    g_sorter.running = true;
    return true;
}

struct SorterStopper {
    ~SorterStopper() { HidrawSorterStop(); }
} g_sorterStopper;

}  // namespace

bool HidrawSorterTake(PlatTransfer* transfer, HidrawDevice* device) {
    std::lock_guard<std::mutex> hold(g_sorter.lock);
    if (!StartSorter() || Find(transfer) != nullptr) {
        return false;
    }
    Taken* entry = Find(nullptr);
    if (entry == nullptr) {
        return false;
    }
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLONESHOT;
    watch.data.ptr = transfer;
    if (epoll_ctl(g_sorter.set, EPOLL_CTL_ADD, device->fd, &watch) != 0) {
        return false;  // EEXIST: another read of the same handle is already taken
    }
    *entry = {transfer, device};
    return true;
}

void HidrawSorterForget(PlatTransfer* transfer) {
    std::lock_guard<std::mutex> hold(g_sorter.lock);
    if (Taken* entry = Find(transfer); entry != nullptr && transfer != nullptr) {
        Drop(entry);
    }
}

void HidrawSorterForgetDevice(HidrawDevice* device) {
    std::lock_guard<std::mutex> hold(g_sorter.lock);
    for (Taken& entry : g_sorter.taken) {
        if (entry.transfer != nullptr && entry.device == device) {
            Drop(&entry);
        }
    }
}

void HidrawSorterStop() {
    std::lock_guard<std::mutex> hold(g_sorter.lock);
    if (!g_sorter.running) {
        return;
    }
    uint64_t one = 1;
    ssize_t written = write(g_sorter.stopFd, &one, sizeof(one));
    (void)written;
    // The thread takes the lock for each batch of events: let it go while it ends.
    g_sorter.lock.unlock();
    pthread_join(g_sorter.thread, nullptr);
    g_sorter.lock.lock();
    close(g_sorter.set);
    close(g_sorter.stopFd);
    g_sorter.set = g_sorter.stopFd = -1;
    g_sorter.running = false;
    for (Taken& entry : g_sorter.taken) {
        entry = {};  // their nodes were in the set just closed
    }
}
