// SPDX-License-Identifier: MIT
// The write thread of a transfer (see hidraw_device.h).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fault_injection.h"
#include "platform/posix/hidraw/hidraw_device.h"

constexpr size_t kWriterStack = 64 * 1024;

struct HidrawWriter {
    PlatTransfer* transfer;
    pthread_t thread;
    int jobFd;  // eventfd: a job is ready, or the writer is to end
    std::atomic<bool> ending{false};
    std::atomic<bool> busy{false};  // a job handed over and not yet finished
    // The job, written by the starter while not busy and read by the thread while busy.
    int fd;
    unsigned char* bytes;
    uint32_t capacity;
    uint32_t length;
};

namespace {

void Finish(HidrawWriter* writer, ssize_t written, int error) {
    PlatTransfer* transfer = writer->transfer;
    close(writer->fd);
    writer->fd = -1;
    if (written >= 0) {
        transfer->doneCount = static_cast<uint32_t>(written);
        writer->busy.store(false);
        transfer->state.store(kTransferDone);
    } else {
        transfer->failure = HidrawWindowsError(error);
        writer->busy.store(false);
        transfer->state.store(kTransferFailed);
    }
    HidrawWake(transfer);
}

void* WriterThread(void* argument) {
    auto* writer = static_cast<HidrawWriter*>(argument);
    for (;;) {
        pollfd wait = {writer->jobFd, POLLIN, 0};
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
            return nullptr;
        }
        uint64_t value;
        if (read(writer->jobFd, &value, sizeof(value)) < 0) {
            continue;  // EAGAIN: woken without a job
        }
        if (writer->ending.load()) {
            return nullptr;
        }
        if (!writer->busy.load()) {
            continue;
        }
        ssize_t written;
        do {
            written = write(writer->fd, writer->bytes, writer->length);
        } while (written < 0 && errno == EINTR);
        Finish(writer, written, written < 0 ? errno : 0);
    }
}

HidrawWriter* NewWriter(PlatTransfer* transfer) {
    auto* writer = new (std::nothrow) HidrawWriter{};
    if (writer == nullptr) {
        return nullptr;
    }
    writer->transfer = transfer;
    writer->fd = -1;
    writer->jobFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_attr_t attributes;
    bool started = writer->jobFd >= 0 && pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setstacksize(&attributes, kWriterStack);
        started = !PlatFaultHit(PLAT_FAULT_THREAD) &&
                  pthread_create(&writer->thread, &attributes, WriterThread, writer) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        if (writer->jobFd >= 0) {
            close(writer->jobFd);
        }
        delete writer;
        return nullptr;
    }
    return writer;
}

void Signal(HidrawWriter* writer) {
    uint64_t one = 1;
    ssize_t written = ::write(writer->jobFd, &one, sizeof(one));
    (void)written;  // at its limit the eventfd is readable all the same
}

}  // namespace

bool HidrawWriterStart(PlatTransfer* transfer, HidrawDevice* device, const unsigned char* data,
                       uint32_t length, bool* busy) {
    *busy = false;
    if (transfer->writer == nullptr) {
        transfer->writer = NewWriter(transfer);
        if (transfer->writer == nullptr) {
            return false;
        }
    }
    HidrawWriter* writer = transfer->writer;
    if (writer->busy.load()) {
        *busy = true;  // a write abandoned by its caller is still in the kernel
        return false;
    }
    if (!HidrawGrowBuffer(&writer->bytes, &writer->capacity, length)) {
        return false;
    }
    // A descriptor of its own: the device may be closed while the write is in the kernel.
    writer->fd = fcntl(device->fd, F_DUPFD_CLOEXEC, 0);
    if (writer->fd < 0) {
        return false;
    }
    std::memcpy(writer->bytes, data, length);
    writer->length = length;
    transfer->writing = true;
    transfer->state.store(kTransferPending);
    writer->busy.store(true);
    Signal(writer);
    return true;
}

void HidrawWriterDestroy(PlatTransfer* transfer) {
    HidrawWriter* writer = transfer->writer;
    if (writer == nullptr) {
        return;
    }
    writer->ending.store(true);
    Signal(writer);
    pthread_join(writer->thread, nullptr);
    if (writer->fd >= 0) {
        close(writer->fd);
    }
    close(writer->jobFd);
    delete[] writer->bytes;
    delete writer;
    transfer->writer = nullptr;
}
