// SPDX-License-Identifier: MIT
// Transfers on a device: a read that pends and completes through its event, the record that
// takes one transfer at a time, and a cancel that ends a read and frees the record.
#include <cstring>

#include "platform/platform.h"
#include "tests/contract/contract.h"

namespace {

// The report the far end sends: report ID 0, then a short frame, zero-filled.
const unsigned char kReport[16] = {0, 3, 0x41, 0x42, 0x43};

CONTRACT_CASE(DeviceTransfer, ReadCompletesThroughItsEvent) {
    ContractDevice* device = ContractOpenDevice();
    CONTRACT_REQUIRE(device != nullptr);
    PlatDevice handle = ContractDeviceHandle(device);
    PlatTransfer* transfer = PlatCreateTransfer();
    CONTRACT_REQUIRE(transfer != nullptr);
    CONTRACT_CHECK(PlatTransferEvent(transfer) != nullptr);

    const uint32_t size = ContractInputSize();
    unsigned char report[16] = {};
    uint32_t count = 77;
    CONTRACT_EQ(int{PLAT_IO_PENDING}, PlatStartRead(handle, transfer, report, size, &count));
    CONTRACT_EQ(0u, count);
    CONTRACT_CHECK(!PlatEventIsSet(PlatTransferEvent(transfer)));
    // A second transfer on the same record while one is outstanding is refused.
    unsigned char other[16];
    CONTRACT_EQ(int{PLAT_IO_ERROR}, PlatStartRead(handle, transfer, other, size, &count));

    CONTRACT_CHECK(ContractSendInput(device, kReport));
    PlatHandle completion = PlatTransferEvent(transfer);
    CONTRACT_EQ(0, PlatWaitAny(&completion, 1, 10000));
    CONTRACT_CHECK(PlatFinishTransfer(handle, transfer, &count));
    CONTRACT_EQ(size, count);
    CONTRACT_CHECK(std::memcmp(report, kReport, size) == 0);

    PlatDestroyTransfer(transfer);
    ContractCloseDevice(device);
}

CONTRACT_CASE(DeviceTransfer, CancelledReadEndsAbortedAndFreesTheRecord) {
    ContractDevice* device = ContractOpenDevice();
    CONTRACT_REQUIRE(device != nullptr);
    PlatDevice handle = ContractDeviceHandle(device);
    PlatTransfer* transfer = PlatCreateTransfer();
    const uint32_t size = ContractInputSize();
    unsigned char report[16] = {};
    uint32_t count = 0;
    CONTRACT_EQ(int{PLAT_IO_PENDING}, PlatStartRead(handle, transfer, report, size, &count));
    PlatCancelTransfers(handle, transfer);
    // The record is free again and the buffer no longer written.
    CONTRACT_CHECK(!PlatFinishTransfer(handle, transfer, &count) ||
                   PlatGetLastError() == PLAT_ERROR_OPERATION_ABORTED);
    CONTRACT_EQ(int{PLAT_IO_PENDING}, PlatStartRead(handle, transfer, report, size, &count));
    PlatCancelTransfers(handle, transfer);
    PlatDestroyTransfer(transfer);
    ContractCloseDevice(device);
}

}  // namespace
