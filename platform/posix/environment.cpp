// SPDX-License-Identifier: MIT
// The process environment, the executable's own folder and the files read beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

bool CopyWhole(const char* text, size_t length, char* buffer, size_t capacity) {
    if (buffer == nullptr || length + 1 > capacity) {
        return false;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

}  // namespace

bool PlatGetEnvironment(const char* name, char* buffer, size_t capacity) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    return CopyWhole(value, std::strlen(value), buffer, capacity);
}

bool PlatPathBesideExecutable(const char* fileName, char* buffer, size_t capacity) {
    // The library only asks for its own fixed file names: a name that would leave the folder
    // is refused rather than followed.
    if (fileName == nullptr || fileName[0] == '\0' || std::strchr(fileName, '/') != nullptr ||
        std::strcmp(fileName, "..") == 0 || std::strcmp(fileName, ".") == 0) {
        return false;
    }
    char executable[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof executable) {
        return false;  // no link, or a path that may have been cut short
    }
    executable[length] = '\0';
    char* lastSlash = std::strrchr(executable, '/');
    if (lastSlash == nullptr) {
        return false;
    }
    size_t folderLength = static_cast<size_t>(lastSlash - executable) + 1;  // keeps the '/'
    size_t nameLength = std::strlen(fileName);
    if (buffer == nullptr || folderLength + nameLength + 1 > capacity) {
        return false;
    }
    std::memcpy(buffer, executable, folderLength);
    std::memcpy(buffer + folderLength, fileName, nameLength + 1);
    return true;
}

std::FILE* PlatOpenRegularFile(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one for ever.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}
