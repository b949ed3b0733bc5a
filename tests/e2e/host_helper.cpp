// SPDX-License-Identifier: MIT
// A second host process for the single-instance tests. It starts the library with a window of
// its own and writes InitQKUsb's result to standard output as "init <result>\n".
//   e2e_host_helper try    then ends at once, without EndQKUsb
//   e2e_host_helper hold   then waits for lines on standard input: "end" calls EndQKUsb and
//                          answers "ended\n"; the end of input ends the process
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "linebox.h"
#include "linebox_posix.h"

namespace {

void Say(const std::string& text) {
    (void)!write(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "try") != 0 && std::strcmp(argv[1], "hold") != 0)) {
        return 2;
    }
    // The trace file belongs to the test process.
    unsetenv("LINEBOX_TRACE");
    LbWindow host = LbCreateWindow(nullptr, nullptr);
    if (host == nullptr) {
        return 1;
    }
    int result = InitQKUsb(0, host);
    Say("init " + std::to_string(result) + "\n");
    if (std::strcmp(argv[1], "try") == 0) {
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "end") {
            EndQKUsb();
            Say("ended\n");
        }
    }
    return 0;
}
