// SPDX-License-Identifier: MIT
// One audio job (playback or recording): its thread and the context that thread shares with
// whoever stops it.
//
// A Stop gives its thread 50 ms to notice the stop events. A thread that is still inside a
// transfer call after that is not ended by force (that would leave locks held and buffers in
// use): it is abandoned. The Stop posts the final code on its behalf and returns with the job
// gone; the thread, when its call finally returns, sees that it was abandoned, touches nothing
// else, posts nothing and lets go of the context. The context lives on the heap and is freed
// by whichever side lets go last.
//
// The state word makes the hand-over exact. A thread is abandoned only while it is "away"
// (not yet running, or inside a transfer call); while "active" it polls, adds, writes and
// posts, and never blocks once a stop has been asked for, so a Stop just waits for it to
// become away again or to finish. No Stop ever waits for a thread handle, so a Stop cannot
// hang where threads cannot end (a library being unloaded on Windows).
#ifndef LINEBOX_API_AUDIO_JOB_H
#define LINEBOX_API_AUDIO_JOB_H

#include <atomic>
#include <cstdint>
#include <ostream>

#include "api/library_state.h"
#include "linebox.h"
#include "platform/platform.h"

constexpr uint32_t kStopGraceMs = 50;

enum AudioJobState : int {
    kJobAway = 0,
    kJobActive = 1,
    kJobAbandoned = 2,
    kJobDone = 3,
};

struct AudioJob {
    PlatHandle thread;          // the stopping side's; closed when the job is stopped
    PlatHandle namedStopEvent;  // a handle of the job's own to the library's stop event, or null
    PlatHandle ownStopEvent;    // set by every stop, so a job without a named event stops too
    LbHandle transport;
    TransferEntry transfer;  // the driver-table entry at start; null moves nothing
    int finalCode;           // posted by a Stop that abandons the thread
    std::atomic<int> state;
    std::atomic<int> references;
    std::atomic<int32_t> total;  // bytes moved so far, as the transfer calls reported them

    // Playback.
    unsigned char* buffer;
    uint32_t length;
    uint32_t chunkCount;
    uint32_t lastChunkLength;
    uint32_t chunkIndex;  // the thread's own

    // Recording.
    std::ostream* stream;
};

// A fresh job with one reference (the starter's), its own stop event and the given final
// code; null when memory or the event cannot be had. The job takes namedStopEvent over and
// closes it when freed (at once when it cannot be made).
AudioJob* CreateAudioJob(PlatHandle namedStopEvent, LbHandle transport, TransferEntry transfer,
                         int finalCode);
// Starts proc on the job. On failure the job is released and false returned.
bool LaunchAudioJob(AudioJob* job, PlatThreadProc proc);
// Stops the job and drops the starter's reference. With postOnBehalf, an abandoned thread's
// final code is posted with the total reached.
void StopAudioJob(AudioJob* job, bool postOnBehalf);
void ReleaseAudioJob(AudioJob* job);

// Thread side. A thread starts by calling JobEnterActive; whenever that or JobLeaveTransfer
// answers false it was abandoned and must return at once after ReleaseAudioJob.
bool JobEnterActive(AudioJob* job);
void JobEnterTransfer(AudioJob* job);
inline bool JobLeaveTransfer(AudioJob* job) {
    return JobEnterActive(job);
}
// Polls both stop events without waiting.
bool JobStopRequested(AudioJob* job);
// Waits up to timeoutMs for either stop event.
void JobWaitForStop(AudioJob* job, uint32_t timeoutMs);
// Posts code with the total, marks the job done and lets go of the context.
void JobFinish(AudioJob* job, int code);

// Contexts not yet freed, for tests that check an abandoned thread cleans up after itself.
int AudioJobsAlive();

#endif  // LINEBOX_API_AUDIO_JOB_H
