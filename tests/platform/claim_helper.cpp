// SPDX-License-Identifier: MIT
// A second process for the single-instance tests.
//   claim_helper NAME try    exit 0 when the claim was taken, 3 when another holder has it
//   claim_helper NAME hold   take it, write "held\n" to stdout, then wait to be killed
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    bool alreadyExisted = false;
    PlatHandle claim = PlatCreateNamedMutex(argv[1], &alreadyExisted);
    if (claim == nullptr) {
        return 1;
    }
    if (std::strcmp(argv[2], "hold") == 0) {
        if (alreadyExisted) {
            return 3;
        }
        (void)!write(1, "held\n", 5);
        for (;;) {
            pause();
        }
    }
    PlatCloseHandle(claim);
    return alreadyExisted ? 3 : 0;
}
