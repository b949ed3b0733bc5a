// SPDX-License-Identifier: MIT
// Run-mode evaluation, the factory-settings step and LoadCvrtTble.
#include "api/run_mode.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "linebox.h"
#include "platform/platform.h"
#include "protocol/command_table.h"
#include "trace/trace.h"

namespace {

// Longer than either mode value: a value that does not fit matches neither.
constexpr size_t kModeValueCapacity = 64;

// Opens the settings file read-only, or gives null. A path that does not fit its buffer is
// never cut short into some other file's name: the file then counts as missing. So does
// anything but a regular file under the name (a FIFO would hold the start up for ever).
std::FILE* OpenFactorySettingsFile() {
    char path[kFactoryPathCapacity];
    if (!PlatPathBesideExecutable(kFactorySettingsFile, path, sizeof path)) {
        return nullptr;
    }
    return PlatOpenRegularFile(path);
}

// Reads up to 256 pairs after the header, stopping at a pair whose position is 0 or at the
// end of the file. Returns the bytes read into pairs.
size_t ReadPairs(std::FILE* file, unsigned char* pairs) {
    if (std::fseek(file, kFactoryHeaderSize, SEEK_SET) != 0) {
        return 0;
    }
    size_t used = 0;
    for (int pair = 0; pair < kFactoryMaxPairs; ++pair) {
        size_t got = std::fread(pairs + used, 1, 2, file);
        if (got == 0) {
            break;
        }
        used += got;
        if (pairs[used - got] == 0) {
            break;
        }
    }
    return used;
}

}  // namespace

RunMode CurrentRunMode() {
    char value[kModeValueCapacity];
    if (!PlatGetEnvironment(kRunModeVariable, value, sizeof value)) {
        return kNormalMode;
    }
    if (std::strcmp(value, kFactoryModeValue) == 0) {
        return kFactoryMode;
    }
    if (std::strcmp(value, kTraceModeValue) == 0) {
        return kTraceMode;
    }
    return kNormalMode;
}

void EvaluateRunMode() {
    SetTraceEnabled(CurrentRunMode() != kNormalMode ? 1 : 0);
}

void ApplyFactorySettings() {
    if (CurrentRunMode() != kFactoryMode) {
        return;
    }
    std::FILE* file = OpenFactorySettingsFile();
    if (file == nullptr) {
        return;
    }
    unsigned char pairs[2 * kFactoryMaxPairs];
    size_t used = ReadPairs(file, pairs);
    std::fclose(file);
    // A single byte left at the end of the file is half a pair and is ignored.
    for (size_t at = 0; at + 1 < used; at += 2) {
        uint8_t position = pairs[at];
        if (position == 0) {
            break;
        }
        g_commandTable.bytes[position] = pairs[at + 1];
    }
}

extern "C" {

LINEBOX_API int LINEBOX_CALL LoadCvrtTble(unsigned char* buffer, int length) {
    if (buffer == nullptr || length <= 0 || CurrentRunMode() != kFactoryMode) {
        return 0;
    }
    std::FILE* file = OpenFactorySettingsFile();
    if (file == nullptr) {
        return 0;
    }
    size_t got = std::fread(buffer, 1, static_cast<size_t>(length), file);
    std::fclose(file);
    return static_cast<int>(got);
}

}  // extern "C"
