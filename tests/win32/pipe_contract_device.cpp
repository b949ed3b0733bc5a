// SPDX-License-Identifier: MIT
// The contract's device on the Windows backend: a named pipe opened through PlatHidOpen, whose
// reads stay outstanding until the server end writes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "tests/contract/contract.h"

struct ContractDevice {
    HANDLE server;
    PlatDevice client;
};

ContractDevice* ContractOpenDevice() {
    static int made = 0;
    std::string name = "\\\\.\\pipe\\linebox-contract-" + std::to_string(++made);
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    PlatDevice client = PlatHidOpen(name.c_str(), true);
    if (client == nullptr) {
        CloseHandle(server);
        return nullptr;
    }
    return new ContractDevice{server, client};
}

PlatDevice ContractDeviceHandle(const ContractDevice* device) {
    return device->client;
}

uint32_t ContractInputSize() {
    return 9;
}

bool ContractSendInput(ContractDevice* device, const unsigned char* report) {
    DWORD written = 0;
    return WriteFile(device->server, report, ContractInputSize(), &written, nullptr) &&
           written == ContractInputSize();
}

void ContractCloseDevice(ContractDevice* device) {
    PlatHidClose(device->client);
    CloseHandle(device->server);
    delete device;
}
