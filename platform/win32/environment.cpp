// SPDX-License-Identifier: MIT
// The process environment, the directory of the host executable and the files read beside it
// on Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/win32/win32_internal.h"

bool PlatGetEnvironment(const char* name, char* buffer, size_t capacity) {
    if (name == nullptr || buffer == nullptr || capacity == 0) {
        return false;
    }
    DWORD room = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(name, buffer, room);
    if (length == 0) {
        // 0 is also the length of a variable that is set but empty.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return false;
        }
        buffer[0] = '\0';
        return true;
    }
    // A value that does not fit gives the size it needs, terminator included.
    return length < room;
}

bool PlatPathBesideExecutable(const char* fileName, char* buffer, size_t capacity) {
    if (fileName == nullptr || buffer == nullptr || capacity == 0) {
        return false;
    }
    // The executable's path and the composed path each fit MAX_PATH (260) characters with the
    // terminator; a longer one is refused rather than cut.
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    path[length] = '\0';
    char* lastSeparator = std::strrchr(path, '\\');
    if (lastSeparator == nullptr) {
        return false;
    }
    size_t directoryLength = static_cast<size_t>(lastSeparator - path) + 1;  // with the '\'
    size_t nameLength = std::strlen(fileName);
    size_t total = directoryLength + nameLength;
    if (total >= MAX_PATH || total >= capacity) {
        return false;
    }
    std::memcpy(buffer, path, directoryLength);
    std::memcpy(buffer + directoryLength, fileName, nameLength);
    buffer[total] = '\0';
    return true;
}

std::FILE* PlatOpenRegularFile(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // Only a file on a disk: a pipe, a console or a device under that name is refused.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        _close(fd);  // closes the handle with it
    }
    return stream;
}
