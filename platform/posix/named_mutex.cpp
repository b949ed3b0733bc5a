// SPDX-License-Identifier: MIT
// The single-instance claim: an exclusive flock on a lock file in the runtime directory.
// flock belongs to the open file description, so a second claim conflicts even within the
// same process, and the kernel drops the lock when the holder ends, even by a crash. The file
// itself stays: removing it could let two holders lock two different files of one name.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

struct PosixMutex {
    PosixWaitable waitable;  // first; fd is the lock file, never polled
};

}  // namespace

PlatHandle PlatCreateNamedMutex(const char* name, bool* alreadyExisted) {
    if (alreadyExisted != nullptr) {
        *alreadyExisted = false;
    }
    char path[600];
    if (!PosixRuntimeFilePath(name, ".mutex", path, sizeof path)) {
        PlatSetLastError(PLAT_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PlatSetLastError(PLAT_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool taken = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            taken = true;
            break;
        }
        if (errno != EINTR) {
            close(fd);
            PlatSetLastError(PLAT_ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    auto* mutex = new PosixMutex{{kPosixWaitableMagic, kPosixMutex, fd, 0}};
    PlatHandle handle = PosixNewHandle(&mutex->waitable);
    if (handle == nullptr) {
        PosixCloseMutex(&mutex->waitable);
        return nullptr;
    }
    if (taken && alreadyExisted != nullptr) {
        *alreadyExisted = true;
    }
    PlatSetLastError(taken ? PLAT_ERROR_ALREADY_EXISTS : PLAT_ERROR_SUCCESS);
    return handle;
}

bool PosixCloseMutex(PosixWaitable* waitable) {
    auto* mutex = reinterpret_cast<PosixMutex*>(waitable);
    mutex->waitable.magic = 0;
    close(mutex->waitable.fd);
    delete mutex;
    return true;
}
