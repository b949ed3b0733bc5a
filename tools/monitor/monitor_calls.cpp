// SPDX-License-Identifier: MIT
// Loads the library the way a host does (dlopen + dlsym, as a Windows host uses LoadLibrary +
// GetProcAddress) and resolves the calls the monitor uses.
#include <dlfcn.h>

#include "tools/monitor/monitor.h"

namespace {

template <typename T>
bool Resolve(void* module, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(module, name));
    return *out != nullptr;
}

}  // namespace

bool LoadLibraryCalls(const std::string& path, bool wantSim, LibraryCalls* calls) {
    LibraryCalls c;
    c.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (c.module == nullptr) {
        const char* why = dlerror();
        Error("cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
        return false;
    }
    bool ok = Resolve(c.module, "InitQKUsb", &c.initQKUsb) &&
              Resolve(c.module, "EndQKUsb", &c.endQKUsb) &&
              Resolve(c.module, "SendCmd", &c.sendCmd) &&
              Resolve(c.module, "ReadCallId", &c.readCallId) &&
              Resolve(c.module, "FindUsbDvice", &c.findUsbDvice) &&
              Resolve(c.module, "SetTraceLogCallback", &c.setTraceLogCallback) &&
              Resolve(c.module, "LbCreateWindow", &c.createWindow) &&
              Resolve(c.module, "LbDestroyWindow", &c.destroyWindow) &&
              Resolve(c.module, "LbGetMessage", &c.getMessage) &&
              Resolve(c.module, "LbPeekMessage", &c.peekMessage) &&
              Resolve(c.module, "LbWaitMessage", &c.waitMessage) &&
              Resolve(c.module, "LbDispatchMessage", &c.dispatchMessage) &&
              Resolve(c.module, "LbPostMessage", &c.postMessage) &&
              Resolve(c.module, "LbPostQuitMessage", &c.postQuitMessage);
    if (ok && wantSim) {
        ok = Resolve(c.module, "LbSimPlugBox", &c.simPlugBox) &&
             Resolve(c.module, "LbSimUnplug", &c.simUnplug) &&
             Resolve(c.module, "LbSimFeedBytes", &c.simFeedBytes) &&
             Resolve(c.module, "LbSimWaitReading", &c.simWaitReading) &&
             Resolve(c.module, "LbSimWaitInputTaken", &c.simWaitInputTaken) &&
             Resolve(c.module, "LbSimTakeOutput", &c.simTakeOutput) &&
             Resolve(c.module, "LbSimWaitOutput", &c.simWaitOutput);
    }
    if (!ok) {
        Error(path + " lacks an export the monitor needs");
        dlclose(c.module);
        return false;
    }
    *calls = c;
    return true;
}
