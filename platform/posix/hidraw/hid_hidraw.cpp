// SPDX-License-Identifier: MIT
// HID devices on Linux through hidraw. One interface per top-level collection, as Windows
// shows them: a node with one collection keeps its plain "/dev/hidrawN" path, a node with
// several gives "/dev/hidrawN#colK" (K from 1) for each. Reports move as on Windows: byte 0
// is the report ID, 0 for a box without report IDs (hidraw leaves that byte out).
//
// A transfer's waitable is its wake-up eventfd with the device node as second descriptor
// while a read is outstanding, so PlatWaitAny sees a report arriving, the node failing
// (POLLHUP/POLLERR) and a cancel from another thread alike. On a node with several collections the
// sorter of hidraw_demux.cpp reads instead and completes through the wake-up.
//
// Reads always start pending: the waitable is ready at once when a report is waiting, and
// PlatFinishTransfer takes it. Trying the node first would cost every report of a box that
// sends one at a time a read that finds nothing. A reader's wait set waits for the report in
// a blocking read instead, where io_uring can end it (hidraw_blocking_read.cpp); every other
// read of the node never blocks.
// A hidraw write() returns only once the device has taken the report, so writes are pending
// while the transfer's writer thread (hidraw_writer.cpp) makes the call; a caller may stop
// waiting at any time. A read or write that finds the device gone is reported through the
// completion (pending, then PLAT_ERROR_DEVICE_NOT_CONNECTED), which is how the transport
// learns of a removal on Windows too, and which keeps a reader from spinning on reads that
// fail at once.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_device.h"

namespace {

constexpr uint32_t kDeviceMagic = 0x4C424844;  // "LBHD"
constexpr int kMaxNodes = 256;
constexpr size_t kMaxDescriptor = 4096;  // HID_MAX_DESCRIPTOR_SIZE

HidrawDevice* DeviceOf(PlatDevice handle) {
    auto* device = static_cast<HidrawDevice*>(handle);
    return device != nullptr && device->magic == kDeviceMagic ? device : nullptr;
}

const char* ErrnoWords(int error) {
    switch (error) {
        case EACCES:
            return "permission denied";
        case EPERM:
            return "operation not permitted";
        case ENOENT:
            return "no such file";
        case ENODEV:
        case ENXIO:
            return "no such device";
        case EBUSY:
            return "device busy";
        case EMFILE:
        case ENFILE:
            return "too many open files";
        default:
            return "error";
    }
}

// One trace line per node the user may not open, so that an empty device list has a reason.
std::atomic<uint32_t> g_deniedReported[1024 / 32];

void ReportDenied(const char* node, int minor, int error) {
    if (minor >= 0 && minor < 1024) {
        uint32_t bit = 1u << (minor % 32);
        if ((g_deniedReported[minor / 32].fetch_or(bit) & bit) != 0) {
            return;
        }
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "hidraw: cannot open %s: %s (errno %d); a box there stays unused\n", node,
                  ErrnoWords(error), error);
    PlatDebugOutput(line);
}

std::atomic<bool> g_folderReported{false};

void ReportMissingFolder(int error) {
    if (g_folderReported.exchange(true)) {
        return;
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "hidraw: cannot read %s/class/hidraw: %s (errno %d); no HID devices are seen\n",
                  g_hidrawRoots.sys, ErrnoWords(error), error);
    PlatDebugOutput(line);
}

// The collections a node shows as interfaces: 1 for one collection or an unreadable
// descriptor (the node is still listed; its usage page then cannot be read).
int InterfaceCountOf(int minor) {
    unsigned char bytes[kMaxDescriptor];
    int length = HidrawReadDescriptor(minor, bytes, sizeof(bytes));
    HidrawDescriptor descriptor;
    if (length <= 0 || !HidrawParseDescriptor(bytes, static_cast<size_t>(length), &descriptor)) {
        return 1;
    }
    return descriptor.collectionCount;
}

bool IsGoneError(int error) {
    return error == ENODEV || error == EIO || error == ENXIO || error == ESHUTDOWN ||
           error == EPIPE;
}

}  // namespace

uint32_t HidrawWindowsError(int error) {
    if (IsGoneError(error)) {
        return PLAT_ERROR_DEVICE_NOT_CONNECTED;
    }
    if (error == EINVAL || error == EFAULT || error == EMSGSIZE) {
        return PLAT_ERROR_INVALID_PARAMETER;
    }
    if (error == EACCES || error == EPERM) {
        return PLAT_ERROR_ACCESS_DENIED;
    }
    return PLAT_ERROR_GEN_FAILURE;
}

// Takes one report of this interface off the node without waiting, with byte 0 the report ID.
HidrawReadOutcome HidrawReadReport(HidrawDevice* device, unsigned char* buffer, uint32_t length,
                                   uint32_t* count, int* error) {
    for (;;) {
        ssize_t got;
        bool roomForData = device->usesReportIds || length >= 2;
        if (device->usesReportIds) {
            got = read(device->fd, buffer, length);
        } else if (roomForData) {
            got = read(device->fd, buffer + 1, length - 1);
        } else {
            unsigned char discard[64];  // room for the ID byte only: the data is dropped
            got = read(device->fd, discard, sizeof(discard));
        }
        if (got == 0) {
            *error = ENODEV;  // hidraw never gives an empty report; end of file means gone
            return kReadFailed;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return kNoReport;
            }
            *error = errno;
            return kReadFailed;
        }
        if (device->usesReportIds) {
            if (device->filterReports &&
                !HidrawCollectionHasReport(device->collection, buffer[0])) {
                continue;  // a report of another collection of the same node
            }
            *count = static_cast<uint32_t>(got);
        } else {
            buffer[0] = 0;
            *count = roomForData ? static_cast<uint32_t>(got) + 1 : 1;
        }
        return kGotReport;
    }
}

void HidrawWake(PlatTransfer* transfer) {
    transfer->wakeWritten.store(true);
    uint64_t one = 1;
    ssize_t written = write(transfer->wakeFd, &one, sizeof(one));
    (void)written;  // an eventfd at its limit is still readable, which is all that counts
}

namespace {

void ClearWake(PlatTransfer* transfer) {
    transfer->wakeWritten.store(false);
    uint64_t value;
    ssize_t got = read(transfer->wakeFd, &value, sizeof(value));
    (void)got;  // EAGAIN: was not set
}

// Before a read of a single-collection node every wake-up of the transfer comes from the
// caller's own thread (a cancel, a failure found when starting), so the word tells whether
// there is one to clear, and the common case costs no system call. The sorter and the writer
// thread wake from other threads; their transfers are always cleared.
void ClearWakeBeforeRead(PlatTransfer* transfer, const HidrawDevice* device) {
    if (device->filterReports || transfer->writer != nullptr || transfer->wakeWritten.load()) {
        ClearWake(transfer);
    }
}

// Takes the device node out of what the transfer's waitable waits on.
void Unwatch(PlatTransfer* transfer) {
    transfer->waitable.secondFd = -1;
}

// Makes the transfer's waitable wait on this device's node as well as on the wake-up.
void Watch(PlatTransfer* transfer, const HidrawDevice* device) {
    transfer->waitable.secondFd = device->fd;
}

// A failure found when starting is reported through the completion, as Windows would.
int FailLater(PlatTransfer* transfer, uint32_t error) {
    transfer->failure = error;
    transfer->state.store(kTransferFailed);
    HidrawWake(transfer);
    return PLAT_IO_PENDING;
}

int FailNow(uint32_t error) {
    PlatSetLastError(error);
    return PLAT_IO_ERROR;
}

// The kernel copies every input report into each open file of a node, and a write handle never
// reads: a file of its own would cost every report a copy that nobody takes. So the read
// handle of a path whose write handle is open shares the write handle's file (a duplicate
// descriptor). One read handle at most shares a file, so no two readers split its reports.
constexpr int kMaxSharedFiles = 64;

struct SharedFile {
    HidrawDevice* writer;  // null: a free entry
    HidrawDevice* reader;  // the read handle sharing the writer's file, or null
    int minor;
    int collection;
};

std::mutex g_sharedLock;
SharedFile g_shared[kMaxSharedFiles];

void ShareForReading(HidrawDevice* writer, int minor, int collection) {
    std::lock_guard<std::mutex> hold(g_sharedLock);
    for (SharedFile& entry : g_shared) {
        if (entry.writer == nullptr) {
            entry = {writer, nullptr, minor, collection};
            return;
        }
    }
}

// Moves a new read handle onto the file of its path's write handle, when that is open. A file
// whose device has gone is not shared: the node may belong to another box by now.
void ShareWriterFile(HidrawDevice* reader, int minor, int collection) {
    std::lock_guard<std::mutex> hold(g_sharedLock);
    for (SharedFile& entry : g_shared) {
        if (entry.writer == nullptr || entry.reader != nullptr || entry.minor != minor ||
            entry.collection != collection) {
            continue;
        }
        pollfd state{entry.writer->fd, POLLIN, 0};
        if (poll(&state, 1, 0) < 0 || (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return;
        }
        int fd = fcntl(entry.writer->fd, F_DUPFD_CLOEXEC, 0);
        // A reader that shared the file before may have left it blocking.
        if (fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            return;
        }
        // Reports that came before this handle opened are not its own, as with a file of its
        // own opened now.
        unsigned char discard[kMaxDescriptor];
        while (read(fd, discard, sizeof discard) > 0) {
        }
        close(reader->fd);
        reader->fd = fd;
        entry.reader = reader;
        return;
    }
}

void ForgetSharedFile(HidrawDevice* device) {
    std::lock_guard<std::mutex> hold(g_sharedLock);
    for (SharedFile& entry : g_shared) {
        if (entry.writer == device) {
            entry = {};
        } else if (entry.reader == device) {
            entry.reader = nullptr;
        }
    }
}

}  // namespace

bool PlatHidInterfacePaths(char*** paths, int* count) {
    HidrawStartHotplugMonitor();
    if (paths == nullptr || count == nullptr) {
        return false;
    }
    *paths = nullptr;
    *count = 0;
    int minors[kMaxNodes];
    int folderErrno = 0;
    int nodes = HidrawListMinors(minors, kMaxNodes, &folderErrno);
    if (nodes < 0) {
        ReportMissingFolder(folderErrno);
        return true;
    }
    int interfaces[kMaxNodes];
    size_t total = 0;
    for (int i = 0; i < nodes; ++i) {
        interfaces[i] = InterfaceCountOf(minors[i]);
        total += static_cast<size_t>(interfaces[i]);
    }
    auto* list = static_cast<char**>(std::calloc(total > 0 ? total : 1, sizeof(char*)));
    if (list == nullptr) {
        return false;
    }
    int found = 0;
    for (int i = 0; i < nodes; ++i) {
        for (int collection = 1; collection <= interfaces[i]; ++collection) {
            char text[256];
            if (interfaces[i] == 1) {
                std::snprintf(text, sizeof(text), "%s/hidraw%d", g_hidrawRoots.dev, minors[i]);
            } else {
                std::snprintf(text, sizeof(text), "%s/hidraw%d#col%d", g_hidrawRoots.dev, minors[i],
                              collection);
            }
            list[found++] = strdup(text);  // null, as an unreadable path, when out of memory
        }
    }
    *paths = list;
    *count = found;
    return true;
}

PlatDevice PlatHidOpen(const char* path, bool forWriting) {
    HidrawStartHotplugMonitor();
    int minor = 0;
    int collection = 0;
    if (!HidrawParsePath(path, &minor, &collection)) {
        PlatSetLastError(PLAT_ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    char node[256];
    std::snprintf(node, sizeof(node), "%s/hidraw%d", g_hidrawRoots.dev, minor);
    int fd = open(node, (forWriting ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) {
            ReportDenied(node, minor, error);
        }
        PlatSetLastError(error == ENOENT ? PLAT_ERROR_FILE_NOT_FOUND : HidrawWindowsError(error));
        return nullptr;
    }

    // The descriptor from sysfs; the node's own copy when sysfs does not have it.
    unsigned char bytes[kMaxDescriptor];
    int length = HidrawReadDescriptor(minor, bytes, sizeof(bytes));
    if (length <= 0) {
        hidraw_report_descriptor fromNode{};
        int size = 0;
        if (ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 &&
            size <= HID_MAX_DESCRIPTOR_SIZE) {
            fromNode.size = static_cast<uint32_t>(size);
            if (ioctl(fd, HIDIOCGRDESC, &fromNode) == 0) {
                length = size < static_cast<int>(sizeof(bytes)) ? size : sizeof(bytes);
                std::memcpy(bytes, fromNode.value, static_cast<size_t>(length));
            }
        }
    }
    HidrawDescriptor descriptor;
    bool parsed =
        length > 0 && HidrawParseDescriptor(bytes, static_cast<size_t>(length), &descriptor);
    if (collection > 0 &&
        (!parsed || collection > descriptor.collectionCount || descriptor.collectionCount == 1)) {
        close(fd);  // names a collection the node does not have (any more)
        PlatSetLastError(PLAT_ERROR_FILE_NOT_FOUND);
        return nullptr;
    }

    auto* device = new (std::nothrow) HidrawDevice{};
    if (device == nullptr) {
        close(fd);
        PlatSetLastError(PLAT_ERROR_GEN_FAILURE);
        return nullptr;
    }
    device->magic = kDeviceMagic;
    device->fd = fd;
    device->writable = forWriting;
    if (parsed) {
        device->usesReportIds = descriptor.usesReportIds;
        device->haveCollection = true;
        device->collection = descriptor.collections[collection > 0 ? collection - 1 : 0];
        device->filterReports = collection > 0 && descriptor.usesReportIds;
    }
    device->haveIds = HidrawReadIds(minor, &device->vendorId, &device->productId);
    if (!device->haveIds) {
        hidraw_devinfo info{};
        if (ioctl(fd, HIDIOCGRAWINFO, &info) == 0) {
            device->vendorId = static_cast<uint16_t>(info.vendor);  // signed in the header
            device->productId = static_cast<uint16_t>(info.product);
            device->haveIds = true;
        }
    }
    if (forWriting) {
        ShareForReading(device, minor, collection);
    } else {
        ShareWriterFile(device, minor, collection);
    }
    return device;
}

void PlatHidClose(PlatDevice handle) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr) {
        return;
    }
    if (device->filterReports) {
        HidrawSorterForgetDevice(device);
    }
    ForgetSharedFile(device);
    device->magic = 0;
    close(device->fd);
    delete device;
}

bool PlatHidAttributes(PlatDevice handle, uint16_t* vendorId, uint16_t* productId) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || !device->haveIds || vendorId == nullptr || productId == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    *vendorId = device->vendorId;
    *productId = device->productId;
    return true;
}

bool PlatHidUsagePage(PlatDevice handle, uint16_t* usagePage) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || !device->haveCollection || usagePage == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    *usagePage = device->collection.usagePage;
    return true;
}

PlatTransfer* PlatCreateTransfer() {
    int wake = PlatFaultHit(PLAT_FAULT_TRANSFER) ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto* transfer = wake >= 0 ? new (std::nothrow) PlatTransfer{} : nullptr;
    if (transfer == nullptr) {
        if (wake >= 0) {
            close(wake);
        }
        PlatSetLastError(PLAT_ERROR_GEN_FAILURE);
        return nullptr;
    }
    transfer->waitable = {kPosixWaitableMagic, kPosixTransfer, wake, POLLIN, -1, HidrawWaitInPlace};
    transfer->wakeFd = wake;
    return transfer;
}

void PlatDestroyTransfer(PlatTransfer* transfer) {
    if (transfer == nullptr || transfer->waitable.magic != kPosixWaitableMagic) {
        return;
    }
    HidrawSorterForget(transfer);
    HidrawWriterDestroy(transfer);
    HidrawDestroyBlockingRead(transfer);
    transfer->waitable.magic = 0;
    close(transfer->wakeFd);
    delete transfer;
}

PlatHandle PlatTransferEvent(PlatTransfer* transfer) {
    return transfer != nullptr ? &transfer->waitable : nullptr;
}

int PlatStartRead(PlatDevice handle, PlatTransfer* transfer, unsigned char* buffer, uint32_t length,
                  uint32_t* count) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || transfer == nullptr || buffer == nullptr || length == 0 ||
        count == nullptr || transfer->state.load() == kTransferPending) {
        return FailNow(PLAT_ERROR_INVALID_PARAMETER);
    }
    *count = 0;
    transfer->writing = false;
    transfer->cancelled.store(false);
    ClearWakeBeforeRead(transfer, device);
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->readDevice = device;
    transfer->stashed = false;
    if (device->filterReports) {
        // The sorter completes it, so that the other collections' reports wake no one here.
        Unwatch(transfer);
        transfer->state.store(kTransferPending);
        if (!HidrawSorterTake(transfer, device)) {
            transfer->state.store(kTransferIdle);
            return FailNow(PLAT_ERROR_GEN_FAILURE);
        }
        return PLAT_IO_PENDING;
    }
    Watch(transfer, device);
    transfer->state.store(kTransferPending);
    return PLAT_IO_PENDING;
}

int PlatStartWrite(PlatDevice handle, PlatTransfer* transfer, const unsigned char* data,
                   uint32_t length, uint32_t* count) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || transfer == nullptr || data == nullptr || length == 0 ||
        count == nullptr || transfer->state.load() == kTransferPending) {
        return FailNow(PLAT_ERROR_INVALID_PARAMETER);
    }
    *count = 0;
    transfer->cancelled.store(false);
    transfer->readDevice = nullptr;
    ClearWake(transfer);
    Unwatch(transfer);  // a write completes through the wake-up alone
    transfer->state.store(kTransferIdle);
    if (!device->writable) {
        return FailNow(PLAT_ERROR_ACCESS_DENIED);  // as WriteFile on a read-only handle
    }
    // Windows takes only writes of the collection's output report length.
    uint32_t expected = device->haveCollection ? device->collection.outputReportLength : 0;
    if (expected != 0 && length != expected) {
        return FailNow(PLAT_ERROR_INVALID_PARAMETER);
    }
    bool busy = false;
    if (HidrawWriterStart(transfer, device, data, length, &busy)) {
        return PLAT_IO_PENDING;
    }
    if (busy) {
        return FailNow(PLAT_ERROR_BUSY);
    }
    // No writer thread to be had: write here, waiting as long as the device takes.
    for (;;) {
        ssize_t written = write(device->fd, data, length);
        if (written >= 0) {
            *count = static_cast<uint32_t>(written);
            return PLAT_IO_DONE;
        }
        if (errno == EINTR) {
            continue;
        }
        int error = errno;
        if (IsGoneError(error)) {
            return FailLater(transfer, PLAT_ERROR_DEVICE_NOT_CONNECTED);
        }
        return FailNow(HidrawWindowsError(error));
    }
}

bool PlatFinishTransfer(PlatDevice handle, PlatTransfer* transfer, uint32_t* count) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || transfer == nullptr || count == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    *count = 0;
    for (;;) {
        int state = transfer->state.load();
        if (state == kTransferDone) {
            HidrawTakeStash(transfer);
            *count = transfer->doneCount;
            transfer->state.store(kTransferIdle);
            return true;
        }
        if (state == kTransferFailed) {
            transfer->state.store(kTransferIdle);
            PlatSetLastError(transfer->failure);
            return false;
        }
        if (state != kTransferPending) {
            PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
            return false;
        }
        if (transfer->cancelled.load()) {
            // A write abandoned here goes on in the kernel from the writer's own copy.
            if (!transfer->writing && device->filterReports) {
                HidrawSorterForget(transfer);
                if (transfer->state.load() != kTransferPending) {
                    continue;  // the sorter completed it before the cancel
                }
            }
            transfer->state.store(kTransferIdle);
            PlatSetLastError(PLAT_ERROR_OPERATION_ABORTED);
            return false;
        }
        pollfd waits[2] = {{transfer->wakeFd, POLLIN, 0}, {device->fd, POLLIN, 0}};
        nfds_t watched = 1;  // the writer's and the sorter's completions come as wake-ups
        if (!transfer->writing && !device->filterReports) {
            HidrawMakeReadsNonBlocking(device);
            int error = 0;
            switch (HidrawReadReport(device, transfer->buffer, transfer->length, count, &error)) {
                case kGotReport:
                    transfer->state.store(kTransferIdle);
                    return true;
                case kReadFailed:
                    transfer->state.store(kTransferIdle);
                    PlatSetLastError(HidrawWindowsError(error));
                    return false;
                case kNoReport:
                    break;
            }
            watched = 2;
        }
        if (poll(waits, watched, -1) < 0 && errno != EINTR) {
            if (!transfer->writing && device->filterReports) {
                HidrawSorterForget(transfer);
            }
            transfer->state.store(kTransferIdle);
            PlatSetLastError(PLAT_ERROR_GEN_FAILURE);
            return false;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            // Whoever woke us set the state or the cancel first, which the loop now reads; a
            // wake-up left from a cancel that raced the start must not keep poll returning.
            ClearWake(transfer);
        }
    }
}

void PlatCancelTransfers(PlatDevice handle, PlatTransfer* transfer) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr || transfer == nullptr) {
        return;
    }
    transfer->cancelled.store(true);
    // A read blocked in place on another thread is ended; it reads into a buffer of its own.
    HidrawEndBlockingRead(transfer);
    // Only the sorter touches a buffer outside the caller's own calls; taking the read back
    // from it is the wait until the system no longer writes there. A write works from the
    // writer's copy, so there is nothing to wait for.
    if (!transfer->writing && device->filterReports) {
        HidrawSorterForget(transfer);
    }
    HidrawWake(transfer);
}

bool PlatHidGone(PlatDevice handle) {
    HidrawDevice* device = DeviceOf(handle);
    if (device == nullptr) {
        return false;
    }
    // hidraw reports a node whose device has gone as hung up, to every handle on it.
    pollfd entry{device->fd, 0, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}
