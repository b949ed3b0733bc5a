// SPDX-License-Identifier: MIT
// The per-user runtime directory that holds the single-instance lock files and the slot
// store: $XDG_RUNTIME_DIR (which the system empties at log-out), else a private folder in /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

// A real directory (not a symlink) of ours, with none of the permission bits in `refused`.
bool IsOwnDirectory(const char* path, mode_t refused) {
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    return (info.st_mode & refused) == 0;
}

bool Copy(const char* text, char* buffer, size_t capacity) {
    size_t length = std::strlen(text);
    if (length + 1 > capacity) {
        return false;
    }
    std::memcpy(buffer, text, length + 1);
    return true;
}

// $XDG_RUNTIME_DIR when it can hold our files. The system makes it 0700; any folder of ours
// that nobody else can write to, and whose path leaves room for our file names, will do.
bool CanServe(const char* xdg, size_t capacity) {
    if (xdg == nullptr || xdg[0] != '/') {
        return false;
    }
    size_t length = std::strlen(xdg);
    return length <= kPosixRuntimeDirectoryLongest && length < capacity && IsOwnDirectory(xdg, 022);
}

}  // namespace

bool PosixRuntimeDirectory(char* buffer, size_t capacity) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // One that cannot serve is passed over as a missing one is.
    if (CanServe(xdg, capacity)) {
        return Copy(xdg, buffer, capacity);
    }
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "/tmp/linebox-%u", static_cast<unsigned>(geteuid()));
    if (mkdir(fallback, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // Someone else may have made the name first, to have us write into their folder.
    if (!IsOwnDirectory(fallback, 077)) {
        char line[160];
        std::snprintf(line, sizeof line, "---- %s is not a private folder of this user; not used\n",
                      fallback);
        PlatDebugOutput(line);
        return false;
    }
    return Copy(fallback, buffer, capacity);
}

bool PosixRuntimeFilePath(const char* name, const char* suffix, char* buffer, size_t capacity) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strstr(name, "..") != nullptr) {
        return false;
    }
    char directory[512];
    if (!PosixRuntimeDirectory(directory, sizeof directory)) {
        return false;
    }
    int written = std::snprintf(buffer, capacity, "%s/%s%s", directory, name, suffix);
    return written > 0 && static_cast<size_t>(written) < capacity;
}
