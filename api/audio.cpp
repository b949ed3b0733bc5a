// SPDX-License-Identifier: MIT
// StartPlay, StopPlay, StartRecord, StopRecord and their threads.
#include "api/audio.h"

#include <array>
#include <atomic>
#include <climits>
#include <iostream>

#include "api/audio_job.h"
#include "api/library_state.h"
#include "api/stop_events.h"
#include "base/host_window.h"
#include "linebox.h"

namespace {

// The current job of each direction, owned by the host-side calls. Taken out with exchange,
// so two Stops never stop one job twice.
std::atomic<AudioJob*> g_playbackJob{nullptr};
std::atomic<AudioJob*> g_recordJob{nullptr};

constexpr std::array<uint8_t, 256> MakeReversedBytes() {
    std::array<uint8_t, 256> table{};
    for (int value = 0; value < 256; ++value) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if ((value & (1 << bit)) != 0) {
                reversed |= 1 << (7 - bit);
            }
        }
        table[static_cast<size_t>(value)] = static_cast<uint8_t>(reversed);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kReversedBytes = MakeReversedBytes();

// 20 ms a byte, kept within what the transfer entry's int argument can carry.
int PlayTimeout(uint32_t bytes) {
    int64_t ms = kPlayTimeoutPerByteMs * static_cast<int64_t>(bytes);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Runs one transfer while the thread counts as away. An entry that was not bound when the job
// started moves nothing. False when the thread was abandoned meanwhile.
bool Transfer(AudioJob* job, unsigned char* bytes, int length, int timeoutMs, int* moved) {
    JobEnterTransfer(job);
    *moved =
        job->transfer != nullptr ? job->transfer(job->transport, bytes, length, timeoutMs, 0) : 0;
    return JobLeaveTransfer(job);
}

void AddToTotal(AudioJob* job, int moved) {
    // Wraps rather than overflows on a transfer entry that reports absurd counts.
    job->total.fetch_add(moved, std::memory_order_relaxed);
}

int PlaybackThread(void* argument) {
    auto* job = static_cast<AudioJob*>(argument);
    if (!JobEnterActive(job)) {
        ReleaseAudioJob(job);
        return 0;
    }
    while (job->chunkIndex < job->chunkCount) {
        if (JobStopRequested(job)) {
            JobFinish(job, LB_EVT_PLAY_STOPPED);
            return 0;
        }
        bool last = job->chunkIndex == job->chunkCount - 1;
        uint32_t chunk = kPlayChunkSize;
        // Every full chunk is given the time-out of the whole buffer, as the box expects.
        int timeout = PlayTimeout(job->length);
        if (last && job->lastChunkLength != 0) {
            chunk = job->lastChunkLength;
            timeout = PlayTimeout(chunk);
        }
        unsigned char* at = job->buffer + static_cast<size_t>(job->chunkIndex) * kPlayChunkSize;
        int moved = 0;
        if (!Transfer(job, at, static_cast<int>(chunk), timeout, &moved)) {
            ReleaseAudioJob(job);
            return 0;
        }
        AddToTotal(job, moved);
        ++job->chunkIndex;
    }
    JobFinish(job, LB_EVT_PLAY_DONE);
    return 0;
}

int RecordThread(void* argument) {
    auto* job = static_cast<AudioJob*>(argument);
    if (!JobEnterActive(job)) {
        ReleaseAudioJob(job);
        return 0;
    }
    unsigned char block[kRecordBlockSize] = {};
    while (!JobStopRequested(job)) {
        int count = 0;
        if (!Transfer(job, block, kRecordBlockSize, kRecordTimeoutMs, &count)) {
            ReleaseAudioJob(job);
            return 0;
        }
        if (count > kRecordBlockSize) {
            count = kRecordBlockSize;  // the block holds no more than this
        }
        if (count > 0) {
            try {
                // The stream keeps its own state of a short or failed write; a stream set to
                // throw must not take the thread (and the host) down.
                job->stream->write(reinterpret_cast<const char*>(block), count);
            } catch (...) {
            }
        }
        AddToTotal(job, count);
        if (count <= 0) {
            // Nothing came: wait as long as the transfer was allowed to, not spin.
            JobWaitForStop(job, kRecordTimeoutMs);
        }
    }
    JobFinish(job, LB_EVT_RECORD_STOPPED);
    return 0;
}

void StopJob(std::atomic<AudioJob*>& current, bool postOnBehalf) {
    if (AudioJob* job = current.exchange(nullptr)) {
        StopAudioJob(job, postOnBehalf);
    }
}

// Makes job the current one. A job that another host thread made current meanwhile is
// stopped quietly, as a start stops the job before it: stored over, it would run on with
// nobody left to stop it.
void MakeCurrent(std::atomic<AudioJob*>& current, AudioJob* job) {
    if (AudioJob* replaced = current.exchange(job)) {
        StopAudioJob(replaced, false);
    }
}

}  // namespace

uint8_t ReverseBits(uint8_t value) {
    return kReversedBytes[value];
}

void QuietStopPlayback() {
    StopJob(g_playbackJob, false);
}

void QuietStopRecord() {
    StopJob(g_recordJob, false);
}

extern "C" {

LINEBOX_API int LINEBOX_CALL StartPlay(unsigned int length, unsigned char* buffer) {
    if (buffer == nullptr && length > 0) {
        return 0;
    }
    // The old job ends before the buffer changes: it may be playing this very buffer.
    QuietStopPlayback();
    for (unsigned int i = 0; i < length; ++i) {
        buffer[i] = ReverseBits(buffer[i]);
    }
    PlatHandle stopEvent = TakeStopEvent(g_libraryState.replayStopEvent);
    if (stopEvent != nullptr) {
        PlatResetEvent(stopEvent);
    }
    AudioJob* job = CreateAudioJob(stopEvent, g_libraryState.transportHandle.load(),
                                   g_driverTable.usbReplay, LB_EVT_PLAY_STOPPED);
    if (job == nullptr) {
        return 0;
    }
    job->buffer = buffer;
    job->length = length;
    job->chunkCount = length / kPlayChunkSize + (length % kPlayChunkSize != 0 ? 1 : 0);
    job->lastChunkLength = length % kPlayChunkSize;
    job->chunkIndex = 0;
    if (!LaunchAudioJob(job, PlaybackThread)) {
        return 0;
    }
    MakeCurrent(g_playbackJob, job);
    PostToHostWindow(LB_EVT_PLAY_STARTED, static_cast<intptr_t>(length));
    return 1;
}

LINEBOX_API int LINEBOX_CALL StopPlay(void) {
    StopJob(g_playbackJob, true);
    return 1;
}

LINEBOX_API int LINEBOX_CALL StartRecord(std::iostream* stream) {
    if (stream == nullptr) {
        return 0;
    }
    QuietStopRecord();
    PlatHandle stopEvent = TakeStopEvent(g_libraryState.recordStopEvent);
    if (stopEvent != nullptr) {
        PlatResetEvent(stopEvent);
    }
    AudioJob* job = CreateAudioJob(stopEvent, g_libraryState.transportHandle.load(),
                                   g_driverTable.usbRecord, LB_EVT_RECORD_STOPPED);
    if (job == nullptr) {
        return 0;
    }
    job->stream = stream;  // the output side of the host's stream
    if (!LaunchAudioJob(job, RecordThread)) {
        return 0;
    }
    MakeCurrent(g_recordJob, job);
    PostToHostWindow(LB_EVT_RECORD_STARTED, 0);
    return 1;
}

LINEBOX_API int LINEBOX_CALL StopRecord(void) {
    StopJob(g_recordJob, true);
    return 1;
}

}  // extern "C"
