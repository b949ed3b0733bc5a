// SPDX-License-Identifier: MIT
// Events on Linux: one eventfd each (readable = set). Named events are shared within the
// process: creating a name that exists gives the same object again under a new handle, as on
// Windows, and the object lives until its last handle is closed (and no wait or set on it is
// still under way, see the handle table). Every event is manual-reset and also keeps its
// state in a word, so that asking whether it is set (the readers do after every report) costs
// no system call; setting and resetting change the descriptor and the word together.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

constexpr size_t kEventNameCapacity = 64;
constexpr int kNamedEventCount = 32;

struct PosixEvent {
    PosixWaitable waitable;   // first, so that a handle is also a PosixWaitable*
    std::mutex change;        // a set and a reset never interleave
    std::atomic<bool> isSet;  // true whenever the descriptor is readable
    int references;           // handles open on the event; under g_namedLock
    char name[kEventNameCapacity];
};

std::mutex g_namedLock;
PosixEvent* g_named[kNamedEventCount];

// The event a use of a handle names, or null.
PosixEvent* EventOf(const PosixHandleUse& use) {
    PosixWaitable* waitable = use.get();
    if (waitable == nullptr || waitable->kind != kPosixEvent) {
        return nullptr;
    }
    return reinterpret_cast<PosixEvent*>(waitable);
}

PosixEvent* NewEvent(const char* name) {
    int fd = -1;
    if (PlatFaultHit(PLAT_FAULT_EVENT)) {
        errno = ENOMEM;
    } else {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (fd < 0) {
        PlatSetLastError(errno == EMFILE || errno == ENFILE ? PLAT_ERROR_TOO_MANY_OPEN_FILES
                                                            : PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* event = new PosixEvent{};
    event->waitable = {kPosixWaitableMagic, kPosixEvent, fd, POLLIN};
    event->isSet.store(false);
    event->references = 1;
    if (name != nullptr) {
        std::strcpy(event->name, name);
    }
    return event;
}

void DeleteEvent(PosixEvent* event) {
    event->waitable.magic = 0;
    close(event->waitable.fd);
    delete event;
}

// A new event and the handle that reaches it, or null with nothing left behind; *made, when
// given, is the event.
PlatHandle NewEventHandle(const char* name, PosixEvent** made) {
    PosixEvent* event = NewEvent(name);
    if (event == nullptr) {
        return nullptr;
    }
    PlatHandle handle = PosixNewHandle(&event->waitable);
    if (handle == nullptr) {
        DeleteEvent(event);
        return nullptr;
    }
    if (made != nullptr) {
        *made = event;
    }
    PlatSetLastError(PLAT_ERROR_SUCCESS);
    return handle;
}

PlatHandle CreateNamedEvent(const char* name) {
    if (std::strlen(name) >= kEventNameCapacity) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_namedLock);
    int freeEntry = -1;
    for (int i = 0; i < kNamedEventCount; ++i) {
        PosixEvent* known = g_named[i];
        if (known == nullptr) {
            if (freeEntry < 0) {
                freeEntry = i;
            }
        } else if (std::strcmp(known->name, name) == 0) {
            // As on Windows, the existing object is returned unchanged under a handle of its
            // own, and the caller learns of it from the last error.
            PlatHandle handle = PosixNewHandle(&known->waitable);
            if (handle == nullptr) {
                return nullptr;
            }
            ++known->references;
            PlatSetLastError(PLAT_ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    if (freeEntry < 0) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PosixEvent* event = nullptr;
    PlatHandle handle = NewEventHandle(name, &event);
    if (handle != nullptr) {
        g_named[freeEntry] = event;
    }
    return handle;
}

}  // namespace

PlatHandle PlatCreateEvent(const char* name) {
    if (name != nullptr && name[0] != '\0') {
        return CreateNamedEvent(name);
    }
    return NewEventHandle(nullptr, nullptr);
}

bool PlatSetEvent(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixEvent* event = EventOf(use);
    if (event == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> hold(event->change);
    if (event->isSet.load()) {
        return true;
    }
    // The word first: whoever wakes on the descriptor must find the event set.
    event->isSet.store(true);
    // Then a read blocked until the event is set is made to end (see event_watch.cpp).
    PosixFireWatchesOf(&event->waitable);
    uint64_t one = 1;
    // EAGAIN means the counter is already near its limit: the event is set either way.
    ssize_t n = write(event->waitable.fd, &one, sizeof one);
    bool set = n == sizeof one || errno == EAGAIN;
    if (!set) {
        event->isSet.store(false);
    }
    return set;
}

bool PlatResetEvent(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixEvent* event = EventOf(use);
    if (event == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> hold(event->change);
    if (!event->isSet.load()) {
        return true;
    }
    uint64_t count;
    // Reading drains the whole counter; EAGAIN means it was already clear. The word follows
    // the descriptor, so that it never reads clear while a wait would still return.
    ssize_t n = read(event->waitable.fd, &count, sizeof count);
    bool clear = n == sizeof count || errno == EAGAIN;
    if (clear) {
        event->isSet.store(false);
    }
    return clear;
}

bool PlatEventIsSet(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixEvent* event = EventOf(use);
    if (event == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    return event->isSet.load();
}

bool PosixManualEventIsSet(const PosixWaitable* waitable, bool* manual) {
    *manual = waitable->kind == kPosixEvent;
    return *manual && reinterpret_cast<const PosixEvent*>(waitable)->isSet.load();
}

PlatHandle PlatDuplicateEvent(PlatHandle handle) {
    PosixHandleUse use(handle);
    PosixEvent* event = EventOf(use);
    if (event == nullptr) {
        PlatSetLastError(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_namedLock);
    PlatHandle second = PosixNewHandle(&event->waitable);
    if (second != nullptr) {
        ++event->references;
    }
    return second;
}

// Called by the handle table once the handle is closed and out of use.
bool PosixCloseEvent(PosixWaitable* waitable) {
    auto* event = reinterpret_cast<PosixEvent*>(waitable);
    {
        std::lock_guard<std::mutex> hold(g_namedLock);
        if (--event->references > 0) {
            return true;
        }
        for (PosixEvent*& entry : g_named) {
            if (entry == event) {
                entry = nullptr;
            }
        }
    }
    DeleteEvent(event);
    return true;
}
