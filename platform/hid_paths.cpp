// SPDX-License-Identifier: MIT
// Freeing the paths the HID backends hand out. Every backend allocates them with malloc, so
// one definition serves the system's devices and the simulated box alike.
#include <cstdlib>

#include "platform/platform.h"

void PlatFreePath(char* path) {
    std::free(path);
}

void PlatFreePathList(char** paths, int count) {
    if (paths == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::free(paths[i]);
    }
    std::free(paths);
}
