// SPDX-License-Identifier: MIT
// Overlapped transfers on device handles. A record is an OVERLAPPED with its own manual-reset
// event; it remembers the device and whether the system may still write to it, so that it is
// never freed (nor its buffer given back) while a transfer is outstanding.
#include <new>

#include "platform/win32/win32_internal.h"

struct PlatTransfer {
    OVERLAPPED overlapped;
    std::atomic<HANDLE> outstandingOn{nullptr};  // the device of the outstanding transfer
};

namespace {

void Prepare(PlatTransfer* transfer) {
    HANDLE event = transfer->overlapped.hEvent;
    transfer->overlapped = OVERLAPPED{};
    transfer->overlapped.hEvent = event;
}

int Started(PlatTransfer* transfer, HANDLE device, BOOL done, DWORD moved, uint32_t* count) {
    if (done) {
        if (count != nullptr) {
            *count = moved;
        }
        return PLAT_IO_DONE;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        transfer->outstandingOn.store(device, std::memory_order_release);
        SetLastError(error);
        return PLAT_IO_PENDING;
    }
    SetLastError(error);
    return PLAT_IO_ERROR;
}

// Cancels the record's outstanding transfer, whichever thread started it, and waits until
// the system is done with it.
void CancelAndDrain(PlatTransfer* transfer) {
    HANDLE device = transfer->outstandingOn.exchange(nullptr, std::memory_order_acq_rel);
    if (device == nullptr) {
        return;
    }
    CancelIoEx(device, &transfer->overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(device, &transfer->overlapped, &ignored, TRUE);
}

}  // namespace

PlatTransfer* PlatCreateTransfer() {
    auto* transfer =
        PlatFaultHit(PLAT_FAULT_TRANSFER) ? nullptr : new (std::nothrow) PlatTransfer{};
    if (transfer == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    transfer->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (transfer->overlapped.hEvent == nullptr) {
        delete transfer;
        return nullptr;
    }
    return transfer;
}

void PlatDestroyTransfer(PlatTransfer* transfer) {
    if (transfer == nullptr) {
        return;
    }
    DWORD error = GetLastError();
    CancelAndDrain(transfer);
    CloseHandle(transfer->overlapped.hEvent);
    delete transfer;
    SetLastError(error);
}

PlatHandle PlatTransferEvent(PlatTransfer* transfer) {
    return transfer != nullptr ? transfer->overlapped.hEvent : nullptr;
}

namespace {

// A transfer needs a device, a record with nothing outstanding and a buffer.
bool CanStart(PlatDevice device, PlatTransfer* transfer, const void* bytes, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (device == nullptr || transfer == nullptr || bytes == nullptr ||
        transfer->outstandingOn.load(std::memory_order_acquire) != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

int PlatStartRead(PlatDevice device, PlatTransfer* transfer, unsigned char* buffer, uint32_t length,
                  uint32_t* count) {
    if (!CanStart(device, transfer, buffer, count)) {
        return PLAT_IO_ERROR;
    }
    Prepare(transfer);
    HANDLE handle = static_cast<HANDLE>(device);
    DWORD moved = 0;
    BOOL done = ReadFile(handle, buffer, length, &moved, &transfer->overlapped);
    return Started(transfer, handle, done, moved, count);
}

int PlatStartWrite(PlatDevice device, PlatTransfer* transfer, const unsigned char* data,
                   uint32_t length, uint32_t* count) {
    if (!CanStart(device, transfer, data, count)) {
        return PLAT_IO_ERROR;
    }
    Prepare(transfer);
    HANDLE handle = static_cast<HANDLE>(device);
    DWORD moved = 0;
    BOOL done = WriteFile(handle, data, length, &moved, &transfer->overlapped);
    return Started(transfer, handle, done, moved, count);
}

bool PlatFinishTransfer(PlatDevice device, PlatTransfer* transfer, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (device == nullptr || transfer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD moved = 0;
    BOOL done =
        GetOverlappedResult(static_cast<HANDLE>(device), &transfer->overlapped, &moved, TRUE);
    DWORD error = GetLastError();
    transfer->outstandingOn.store(nullptr, std::memory_order_release);
    if (count != nullptr) {
        *count = moved;
    }
    SetLastError(error);
    return done != FALSE;
}

// The given transfer only, whichever thread started it: CancelIo would take every transfer
// the calling thread has on the device, another record's too.
void PlatCancelTransfers(PlatDevice, PlatTransfer* transfer) {
    DWORD error = GetLastError();
    if (transfer != nullptr) {
        CancelAndDrain(transfer);
    }
    SetLastError(error);
}
