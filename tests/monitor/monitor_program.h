// SPDX-License-Identifier: MIT
// Starting the monitor program as a user does, for the tests that drive it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the monitor with `arguments`, its standard input from `input`, its output in
// FOLDER/out.txt and FOLDER/err.txt, its data folder FOLDER/data; the child's process ID.
inline pid_t StartMonitorWith(const char* monitor, const std::string& folder, int input,
                              std::vector<std::string> arguments) {
    std::string outPath = folder + "/out.txt";
    std::string errPath = folder + "/err.txt";
    arguments.insert(arguments.begin(), monitor);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(input, 0);
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("LINEBOX_TRACE", "", 1);
        setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
        execv(monitor, argv.data());
        _exit(127);
    }
    return child;
}

// The same for the simulated session: `--sim` before `arguments`.
inline pid_t StartMonitor(const char* monitor, const std::string& folder, int input,
                          std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--sim");
    return StartMonitorWith(monitor, folder, input, arguments);
}
