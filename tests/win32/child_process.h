// SPDX-License-Identifier: MIT
// Runs this test program again as a child process, for what needs a second process: named
// objects seen from outside, and the debugger output, which a debugging parent receives line
// by line as the child writes it.
#ifndef LINEBOX_TESTS_WIN32_CHILD_PROCESS_H
#define LINEBOX_TESTS_WIN32_CHILD_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

struct DebugLine {
    uint32_t tick;  // GetTickCount when the parent received it
    std::string text;
};

struct ChildResult {
    bool ran;  // started and ended within the time allowed
    uint32_t exitCode;
    std::vector<DebugLine> lines;  // filled when run under the debugger
};

// The child runs `<this program> --child <scenario>`; its exit code is the scenario's result.
ChildResult RunChild(const char* scenario, uint32_t timeoutMs);
ChildResult RunChildDebugged(const char* scenario, uint32_t timeoutMs);

// The index of the first line at or after `from` that contains `text`, or -1.
int FindLine(const std::vector<DebugLine>& lines, const std::string& text, int from = 0);

// The child's side: the scenario named on the command line, or -1 when this is no child run.
typedef int (*ChildScenario)();
struct ChildScenarioEntry {
    const char* name;
    ChildScenario run;
};
int RunChildScenario(int argc, char** argv, const ChildScenarioEntry* scenarios, int count);

#endif  // LINEBOX_TESTS_WIN32_CHILD_PROCESS_H
