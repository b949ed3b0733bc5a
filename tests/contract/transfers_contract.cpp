// SPDX-License-Identifier: MIT
// Transfers: what every backend's transfer calls do without a device.
#include "platform/platform.h"
#include "tests/contract/contract.h"

namespace {

// What *count holds after a refusal is left open (the hidraw backend leaves it as it was).
CONTRACT_CASE(Transfer, CallsRefuseMissingPieces) {
    PlatTransfer* transfer = PlatCreateTransfer();
    unsigned char buffer[9];
    uint32_t count = 5;
    CONTRACT_EQ(int{PLAT_IO_ERROR}, PlatStartRead(nullptr, transfer, buffer, 9, &count));
    CONTRACT_EQ(uint32_t{PLAT_ERROR_INVALID_PARAMETER}, PlatGetLastError());
    CONTRACT_EQ(int{PLAT_IO_ERROR}, PlatStartWrite(nullptr, transfer, buffer, 9, &count));
    CONTRACT_CHECK(!PlatFinishTransfer(nullptr, transfer, &count));
    CONTRACT_CHECK(PlatTransferEvent(nullptr) == nullptr);
    PlatCancelTransfers(nullptr, nullptr);
    PlatDestroyTransfer(transfer);
    PlatDestroyTransfer(nullptr);
}

}  // namespace
