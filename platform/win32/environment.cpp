// The process environment and the directory of the host executable on Windows.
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
