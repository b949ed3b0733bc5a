// SPDX-License-Identifier: MIT
// The slot store on Linux: the registry key's values kept in a file of the runtime directory,
// which the system clears at log-out as Windows drops a volatile key. A lock file is held from
// Open to Close so that two processes never assign slots at the same time; each change writes
// a new file and renames it into place, so a reader never sees half a file. Within the process
// openers queue at a gate first: flock belongs to the open file description, so without it one
// thread would poll behind another of the same process and give up after the wait meant for
// a stuck process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/slot_store_format.h"

namespace {

constexpr uint32_t kStoreMagic = 0x4C425353;  // "LBSS"
constexpr size_t kPathCapacity = 600;
// Other processes keep the lock only for one slot assignment; give up after this long rather
// than hang the watch window behind a stuck process.
constexpr int kLockAttempts = 400;
constexpr uint32_t kLockRetryMs = 5;

struct SlotStore {
    uint32_t magic;
    int lockFd;
    std::vector<SlotValue> values;  // in the order they were first written
    char dataPath[kPathCapacity];
    char newPath[kPathCapacity];
    char badPath[kPathCapacity];
};

SlotStore* StoreOf(PlatSlotStore handle) {
    auto* store = static_cast<SlotStore*>(handle);
    return store != nullptr && store->magic == kStoreMagic ? store : nullptr;
}

// The process's own holder of the store. Holders keep it for one slot assignment, so waiting
// here has no bound. A child forked while a thread of the parent held it does not wait for a
// thread it does not have.
std::mutex g_gateLock;
std::condition_variable g_gateFree;
pid_t g_gateHolder = 0;  // the process holding the gate, 0 when free

void EnterGate() {
    std::unique_lock<std::mutex> hold(g_gateLock);
    pid_t self = getpid();
    g_gateFree.wait(hold, [self] { return g_gateHolder == 0 || g_gateHolder != self; });
    g_gateHolder = self;
}

void LeaveGate() {
    {
        std::lock_guard<std::mutex> hold(g_gateLock);
        g_gateHolder = 0;
    }
    g_gateFree.notify_one();
}

bool OwnRegularFile(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

int OpenLock(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    if (!OwnRegularFile(fd)) {
        close(fd);
        return -1;
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return fd;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        PlatSleep(kLockRetryMs);
    }
    close(fd);
    return -1;
}

enum LoadResult { kLoaded, kMissing, kUnusable };

LoadResult LoadValues(const char* path, std::vector<SlotValue>* values) {
    // O_NONBLOCK: a FIFO planted under the name must not stall the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? kMissing : kUnusable;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kSlotFileMax) {
        close(fd);
        return kUnusable;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != bytes.size() || !DecodeSlotValues(bytes.data(), bytes.size(), values)) {
        return kUnusable;
    }
    return kLoaded;
}

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens the scratch file for a new copy of the store. Whatever else sits under its name (a
// symlink, a FIFO, another user's file) is removed once and the open tried again.
int OpenScratch(const char* path) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, flags, 0600);
        if (fd >= 0 && OwnRegularFile(fd)) {
            return fd;
        }
        if (fd >= 0) {
            close(fd);
        }
        unlink(path);
    }
    return -1;
}

bool SaveValues(SlotStore* store) {
    int fd = OpenScratch(store->newPath);
    if (fd < 0) {
        return false;
    }
    bool written = WriteAll(fd, EncodeSlotValues(store->values));
    written = close(fd) == 0 && written;
    // An injected failure stands for a full disk: the scratch file is written, not renamed.
    if (!written || PlatFaultHit(PLAT_FAULT_SLOT_STORE_WRITE) ||
        rename(store->newPath, store->dataPath) != 0) {
        unlink(store->newPath);
        return false;
    }
    return true;
}

bool SameName(const std::string& a, const char* b) {
    // Registry value names compare without regard to ASCII case.
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

PlatSlotStore PlatOpenSlotStore() {
    auto* store = new SlotStore{};
    store->magic = kStoreMagic;
    char lockPath[kPathCapacity];
    if (!PosixRuntimeFilePath("Kivora", ".lock", lockPath, sizeof lockPath) ||
        !PosixRuntimeFilePath("Kivora", ".slots", store->dataPath, kPathCapacity) ||
        !PosixRuntimeFilePath("Kivora", ".slots.new", store->newPath, kPathCapacity) ||
        !PosixRuntimeFilePath("Kivora", ".slots.bad", store->badPath, kPathCapacity)) {
        delete store;
        return nullptr;
    }
    EnterGate();
    store->lockFd = OpenLock(lockPath);
    if (store->lockFd < 0) {
        LeaveGate();
        char line[kPathCapacity + 64];
        std::snprintf(line, sizeof line, "---- slot store lock %s cannot be taken\n", lockPath);
        PlatDebugOutput(line);
        delete store;
        return nullptr;
    }
    if (LoadValues(store->dataPath, &store->values) == kUnusable) {
        store->values.clear();
        rename(store->dataPath, store->badPath);
        char line[kPathCapacity + 64];
        std::snprintf(line, sizeof line, "---- slot store unreadable, moved to %s\n",
                      store->badPath);
        PlatDebugOutput(line);
    }
    return store;
}

bool PlatSlotStoreEnum(PlatSlotStore handle, int index, char* name, size_t nameCapacity,
                       uint32_t* type, unsigned char* data, size_t* dataLength) {
    SlotStore* store = StoreOf(handle);
    if (store == nullptr || index < 0 || static_cast<size_t>(index) >= store->values.size() ||
        name == nullptr) {
        return false;
    }
    const SlotValue& value = store->values[static_cast<size_t>(index)];
    if (value.name.size() + 1 > nameCapacity) {
        return false;
    }
    if (data != nullptr && (dataLength == nullptr || value.data.size() > *dataLength)) {
        if (dataLength != nullptr) {
            *dataLength = value.data.size();  // what it would take, as the registry tells
        }
        return false;
    }
    std::memcpy(name, value.name.c_str(), value.name.size() + 1);
    if (type != nullptr) {
        *type = value.type;
    }
    if (data != nullptr) {
        std::memcpy(data, value.data.data(), value.data.size());
    }
    if (dataLength != nullptr) {
        *dataLength = value.data.size();
    }
    return true;
}

bool PlatSlotStoreSetDword(PlatSlotStore handle, const char* name, uint32_t value) {
    SlotStore* store = StoreOf(handle);
    if (store == nullptr || name == nullptr || std::strlen(name) > kSlotNameMax) {
        return false;
    }
    std::vector<unsigned char> data = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::vector<SlotValue> before = store->values;
    bool found = false;
    for (SlotValue& existing : store->values) {
        if (SameName(existing.name, name)) {
            existing.type = PLAT_REG_DWORD;
            existing.data = data;
            found = true;
            break;
        }
    }
    if (!found) {
        if (store->values.size() >= kSlotValueMax) {
            return false;
        }
        store->values.push_back({name, PLAT_REG_DWORD, data});
    }
    if (!SaveValues(store)) {
        store->values = std::move(before);  // what is held stays what the file says
        return false;
    }
    return true;
}

void PlatCloseSlotStore(PlatSlotStore handle) {
    SlotStore* store = StoreOf(handle);
    if (store == nullptr) {
        return;
    }
    store->magic = 0;
    close(store->lockFd);
    LeaveGate();
    delete store;
}
