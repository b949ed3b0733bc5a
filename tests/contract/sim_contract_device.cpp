// SPDX-License-Identifier: MIT
// The contract's device on the simulated backend: a model-1 box, fed through the LbSim API.
#include "linebox_sim.h"
#include "tests/contract/contract.h"

struct ContractDevice {
    int id;
    PlatDevice handle;
};

ContractDevice* ContractOpenDevice() {
    LbSimReset();
    int id = LbSimPlugBox(1);
    char path[LB_SIM_MAX_PATH];
    if (id <= 0 || LbSimGetPath(id, path, sizeof path) <= 0) {
        return nullptr;
    }
    PlatDevice handle = PlatHidOpen(path, true);
    return handle != nullptr ? new ContractDevice{id, handle} : nullptr;
}

PlatDevice ContractDeviceHandle(const ContractDevice* device) {
    return device->handle;
}

uint32_t ContractInputSize() {
    return 9;  // model 1: report ID and 8 bytes
}

bool ContractSendInput(ContractDevice* device, const unsigned char* report) {
    return LbSimFeedReport(device->id, report, static_cast<int>(ContractInputSize())) == 1;
}

void ContractCloseDevice(ContractDevice* device) {
    PlatHidClose(device->handle);
    delete device;
    LbSimReset();
}
