// SPDX-License-Identifier: MIT
#include "api/audio_job.h"

#include <new>

#include "api/library_state.h"
#include "base/host_window.h"

namespace {

std::atomic<int> g_jobsAlive{0};

constexpr uint32_t kActivePollMs = 1;

}  // namespace

AudioJob* CreateAudioJob(PlatHandle namedStopEvent, LbHandle transport, TransferEntry transfer,
                         int finalCode) {
    PlatHandle own = PlatCreateEvent(nullptr);
    if (own == nullptr) {
        if (namedStopEvent != nullptr) {
            PlatCloseHandle(namedStopEvent);
        }
        return nullptr;
    }
    AudioJob* job = new (std::nothrow) AudioJob{};
    if (job == nullptr) {
        PlatCloseHandle(own);
        if (namedStopEvent != nullptr) {
            PlatCloseHandle(namedStopEvent);
        }
        return nullptr;
    }
    job->namedStopEvent = namedStopEvent;
    job->ownStopEvent = own;
    job->transport = transport;
    job->transfer = transfer;
    job->finalCode = finalCode;
    job->state.store(kJobAway);
    job->references.store(1);
    g_jobsAlive.fetch_add(1);
    return job;
}

void ReleaseAudioJob(AudioJob* job) {
    if (job->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    PlatCloseHandle(job->ownStopEvent);
    if (job->namedStopEvent != nullptr) {
        PlatCloseHandle(job->namedStopEvent);
    }
    delete job;
    g_jobsAlive.fetch_sub(1);
}

bool LaunchAudioJob(AudioJob* job, PlatThreadProc proc) {
    job->references.fetch_add(1);  // the thread's
    // Created suspended so that every field is in place before the thread reads one.
    job->thread = PlatCreateThread(proc, job, 0, true);
    if (job->thread == nullptr) {
        job->references.fetch_sub(1);
        ReleaseAudioJob(job);
        return false;
    }
    if (!PlatResumeThread(job->thread)) {
        // A thread whose handle is closed before it was resumed never runs its procedure, so
        // its reference is taken back here.
        PlatCloseHandle(job->thread);
        job->thread = nullptr;
        job->references.fetch_sub(1);
        ReleaseAudioJob(job);
        return false;
    }
    return true;
}

void StopAudioJob(AudioJob* job, bool postOnBehalf) {
    if (job->namedStopEvent != nullptr) {
        PlatSetEvent(job->namedStopEvent);
    }
    PlatSetEvent(job->ownStopEvent);
    PlatSleep(kStopGraceMs);

    bool abandoned = false;
    for (;;) {
        if (PlatThreadHasEnded(job->thread) || job->state.load() == kJobDone) {
            break;
        }
        int expected = kJobAway;
        if (job->state.compare_exchange_strong(expected, kJobAbandoned)) {
            abandoned = true;
            break;
        }
        // Active: polling or posting, which takes no time once the stop events are set.
        PlatSleep(kActivePollMs);
    }
    if (abandoned && postOnBehalf) {
        PostToHostWindow(job->finalCode, job->total.load());
    }
    PlatCloseHandle(job->thread);
    job->thread = nullptr;
    if (job->namedStopEvent != nullptr) {
        PlatResetEvent(job->namedStopEvent);
    }
    ReleaseAudioJob(job);
}

bool JobEnterActive(AudioJob* job) {
    int expected = kJobAway;
    return job->state.compare_exchange_strong(expected, kJobActive);
}

void JobEnterTransfer(AudioJob* job) {
    job->state.store(kJobAway);
}

bool JobStopRequested(AudioJob* job) {
    return PlatEventIsSet(job->namedStopEvent) || PlatEventIsSet(job->ownStopEvent);
}

void JobWaitForStop(AudioJob* job, uint32_t timeoutMs) {
    PlatHandle events[2] = {job->ownStopEvent, job->namedStopEvent};
    PlatWaitAny(events, job->namedStopEvent != nullptr ? 2 : 1, timeoutMs);
}

void JobFinish(AudioJob* job, int code) {
    PostToHostWindow(code, job->total.load());
    job->state.store(kJobDone);
    ReleaseAudioJob(job);
}

int AudioJobsAlive() {
    return g_jobsAlive.load();
}
