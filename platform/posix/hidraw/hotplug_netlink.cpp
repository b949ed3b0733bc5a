// SPDX-License-Identifier: MIT
// Hot-plug on Linux: a thread listens to the kernel's uevents (and to udev's, which follow
// once a node's permissions are set) and turns each hidraw node added or removed into a
// device-change message for the library's watch windows. It queues messages only and never
// calls user code; the windows debounce bursts themselves.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/device_change.h"
#include "platform/posix/hidraw/hidraw_internal.h"
#include "platform/posix/posix_internal.h"

namespace {

constexpr unsigned kKernelGroup = 1;
constexpr unsigned kUdevGroup = 2;
constexpr uint32_t kUdevMagic = 0xFEEDCAFE;
constexpr size_t kMessageCapacity = 8192;
constexpr size_t kMonitorStack = 64 * 1024;

// Start of udev's messages (libudev's monitor header), fields in network order.
struct UdevHeader {
    char prefix[8];  // "libudev"
    uint32_t magic;
    uint32_t headerSize;
    uint32_t propertiesOffset;
    uint32_t propertiesLength;
};

// Looks through KEY=VALUE texts, each ending in a zero byte, for the two that matter.
bool PropertiesSayNodeChange(const unsigned char* begin, const unsigned char* end) {
    bool hidraw = false;
    bool addOrRemove = false;
    for (const unsigned char* at = begin; at < end;) {
        const void* zero = std::memchr(at, '\0', static_cast<size_t>(end - at));
        const unsigned char* stop = zero != nullptr ? static_cast<const unsigned char*>(zero) : end;
        const char* text = reinterpret_cast<const char*>(at);
        size_t length = static_cast<size_t>(stop - at);
        auto is = [&](const char* want) {
            return length == std::strlen(want) && std::memcmp(text, want, length) == 0;
        };
        if (is("SUBSYSTEM=hidraw")) {
            hidraw = true;
        } else if (is("ACTION=add") || is("ACTION=remove")) {
            addOrRemove = true;
        }
        at = stop + 1;
    }
    return hidraw && addOrRemove;
}

struct Monitor {
    std::mutex lock;
    bool running = false;
    int socketFd = -1;
    int stopFd = -1;
    pthread_t thread{};
};

Monitor g_monitor;

void* MonitorThread(void*) {
    unsigned char message[kMessageCapacity];
    pollfd waits[2] = {{g_monitor.socketFd, POLLIN, 0}, {g_monitor.stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        if (waits[1].revents != 0) {
            return nullptr;
        }
        bool changed = false;
        for (;;) {
            ssize_t got = recv(g_monitor.socketFd, message, sizeof(message), MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) {
                    changed = true;  // messages were lost: something may have changed
                    continue;
                }
                break;  // EAGAIN: all read
            }
            changed |= HidrawUeventIsNodeChange(message, static_cast<size_t>(got));
        }
        if (changed) {
            PlatBroadcastDeviceChange();
        }
    }
}

int OpenUeventSocket() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup | kUdevGroup;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        address.nl_groups = kKernelGroup;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Stops the monitor when the library is unloaded, before its code goes away.
struct MonitorStopper {
    ~MonitorStopper() { HidrawStopHotplugMonitor(); }
} g_monitorStopper;

}  // namespace

bool HidrawUeventIsNodeChange(const unsigned char* message, size_t length) {
    if (message == nullptr || length == 0) {
        return false;
    }
    if (length >= sizeof(UdevHeader) && std::memcmp(message, "libudev", 8) == 0) {
        UdevHeader header;
        std::memcpy(&header, message, sizeof(header));
        uint32_t offset = header.propertiesOffset;
        uint32_t size = header.propertiesLength;
        if (ntohl(header.magic) != kUdevMagic || offset < sizeof(UdevHeader) || offset > length ||
            size > length - offset) {
            return false;
        }
        return PropertiesSayNodeChange(message + offset, message + offset + size);
    }
    // The kernel's form: "action@devpath", then the properties.
    const void* zero = std::memchr(message, '\0', length);
    if (zero == nullptr || std::memchr(message, '@', length) == nullptr) {
        return false;
    }
    const unsigned char* properties = static_cast<const unsigned char*>(zero) + 1;
    return PropertiesSayNodeChange(properties, message + length);
}

void HidrawStartHotplugMonitor() {
    std::lock_guard<std::mutex> hold(g_monitor.lock);
    if (g_monitor.running) {
        return;
    }
    int socketFd = OpenUeventSocket();
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_attr_t attributes;
    bool started = false;
    if (socketFd >= 0 && stopFd >= 0 && pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, kMonitorStack);
        g_monitor.socketFd = socketFd;
        g_monitor.stopFd = stopFd;
        started = pthread_create(&g_monitor.thread, &attributes, MonitorThread, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        // Without uevents devices are still found when the library starts, and readers
        // that lose their device ask for a new detection themselves.
        if (socketFd >= 0) {
            close(socketFd);
        }
        if (stopFd >= 0) {
            close(stopFd);
        }
        g_monitor.socketFd = -1;
        g_monitor.stopFd = -1;
        return;
    }
    g_monitor.running = true;
}

void HidrawStopHotplugMonitor() {
    std::lock_guard<std::mutex> hold(g_monitor.lock);
    if (!g_monitor.running) {
        return;
    }
    uint64_t one = 1;
    ssize_t written = write(g_monitor.stopFd, &one, sizeof(one));
    (void)written;
    pthread_join(g_monitor.thread, nullptr);
    close(g_monitor.socketFd);
    close(g_monitor.stopFd);
    g_monitor.socketFd = -1;
    g_monitor.stopFd = -1;
    g_monitor.running = false;
}
