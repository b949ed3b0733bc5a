// SPDX-License-Identifier: MIT
// Loads and unloads a shared library of the tree as a host's dlopen and dlclose do. The
// library's load and unload lines go to the trace channel (LINEBOX_TRACE=stderr).
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: load_notice_host LIBRARY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    return dlclose(library) == 0 ? 0 : 1;
}
