// SPDX-License-Identifier: MIT
// Building the record of a newly found device and starting its reader thread.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "transport/device_events.h"
#include "transport/device_profiles.h"
#include "transport/device_records.h"
#include "transport/discovery.h"
#include "transport/slot_assignment.h"

namespace {

constexpr int kReceiveQueueSize = 2048;
constexpr size_t kReaderStackSize = 0x4000;

// The record this thread reads for; null on every thread that is not a reader.
thread_local const DeviceRecord* t_readerRecord = nullptr;

int RunReaderThread(void* argument) {
    auto* record = static_cast<DeviceRecord*>(argument);
    return record->profile.readerThread(record);
}

char* CopyPath(const char* path) {
    size_t length = std::strlen(path);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, path, length + 1);
    }
    return copy;
}

// The decoder lays its fixed record over the block whatever size the host asked for, so the
// block is never smaller than that record. Nothing uses more than that record, so an absurd
// size must not cost every device its memory, or its opening.
constexpr int32_t kLargestDecodeBufferSize = 64 * 1024;

int32_t DecodeBufferSizeToAllocate() {
    int32_t requested = g_transport.decodeBufferSize.load();
    if (requested < LB_DECODE_BUFFER_SIZE) {
        return LB_DECODE_BUFFER_SIZE;
    }
    return requested < kLargestDecodeBufferSize ? requested : kLargestDecodeBufferSize;
}

// Everything a record owns, or null when any part cannot be had (the record then owns what
// it got, and the handles, so that CloseDeviceRecord releases all of it).
DeviceRecord* BuildRecord(const DeviceProfile& profile, const char* path, PlatDevice readHandle,
                          PlatDevice writeHandle, bool* complete) {
    auto* record = new (std::nothrow) DeviceRecord{};
    if (record == nullptr) {
        return nullptr;
    }
    record->profile = profile;
    record->readHandle = readHandle;
    record->writeHandle = writeHandle;
    record->receiveQueue = CreateQunue(kReceiveQueueSize);
    record->readCompletion = PlatCreateTransfer();
    record->writeCompletion = PlatCreateTransfer();
    record->deviceStopEvent = PlatCreateEvent(nullptr);
    record->devicePath = CopyPath(path);
    int32_t size = DecodeBufferSizeToAllocate();
    record->decodeBuffer = TakeDecodeBuffer(&size);
    record->decodeBufferSize = size;
    ChunkQueueInit(&record->receiveSpill, kReceiveSpillLimit);
    bool bound = BindDeviceEvents(record);
    record->present.store(1);
    *complete = bound && record->receiveQueue != nullptr && record->readCompletion != nullptr &&
                record->writeCompletion != nullptr && record->deviceStopEvent != nullptr &&
                record->devicePath != nullptr && record->decodeBuffer != nullptr;
    return record;
}

void CloseDevices(PlatDevice readHandle, PlatDevice writeHandle) {
    if (readHandle != nullptr) {
        PlatHidClose(readHandle);
    }
    if (writeHandle != nullptr) {
        PlatHidClose(writeHandle);
    }
}

// A host may unload the library as soon as it has event 1, and the unload stops the readers
// under the loader lock. A thread the loader has not started yet cannot start while that lock
// is held, so it would never say it ended and the unload would wait for it for ever: the
// detection goes on only once the reader runs (or after this long, for a thread held up).
constexpr uint32_t kReaderStartWaitMs = 2000;

void WaitForReaderStart(const DeviceRecord* record) {
    const uint32_t start = PlatTickCount();
    while (record->readerState.load() == ReaderState::kCreated &&
           PlatTickCount() - start < kReaderStartWaitMs) {
        PlatSleep(1);
    }
}

}  // namespace

void MarkReaderThread(const DeviceRecord* record) {
    t_readerRecord = record;
}

bool OnReaderThread() {
    return t_readerRecord != nullptr;
}

bool OnReaderThreadOf(const DeviceRecord* record) {
    return record != nullptr && t_readerRecord == record;
}

int OpenDeviceRecord(char* path, int model, PlatDevice readHandle, PlatDevice writeHandle) {
    const DeviceProfile* profile = FindDeviceProfile(model);
    DeviceRecord* record = nullptr;
    bool complete = false;
    if (profile != nullptr && path != nullptr) {
        record = BuildRecord(*profile, path, readHandle, writeHandle, &complete);
    }
    if (path != nullptr) {
        PlatFreePath(path);
    }
    if (record == nullptr) {
        CloseDevices(readHandle, writeHandle);
        return kOpenFailed;
    }
    if (!complete) {
        CloseDeviceRecord(record);
        return kOpenFailed;
    }

    // Listed and numbered before its thread runs, so the first report already finds its slot.
    AppendDeviceRecord(record);
    int slot = AssignDeviceSlot(record);
    record->readerState.store(ReaderState::kCreated);
    record->readerThread = PlatCreateThread(RunReaderThread, record, kReaderStackSize, false);
    if (record->readerThread == nullptr) {
        // A device that cannot be read is no device; the next detection tries it again.
        UnlinkDeviceRecord(record);
        CloseDeviceRecord(record);
        return kOpenFailed;
    }
    WaitForReaderStart(record);
    return slot != 0 ? slot : kOpenedWithoutSlot;
}
