// SPDX-License-Identifier: MIT
// InitQKUsb, TestInitQKUsb, EndQKUsb and GetDeviceId.
#include <atomic>
#include <cstdint>

#include "api/audio.h"
#include "api/instance_claim.h"
#include "api/library_state.h"
#include "api/run_mode.h"
#include "api/stop_events.h"
#include "decode/decode_sink.h"
#include "decode/receive_callback.h"
#include "linebox.h"
#include "linebox_posix.h"
#include "platform/platform.h"
#include "transport/device_events.h"
#include "transport/transport_state.h"

const char* g_instanceClaimName = "eTavloBoxMutex";

namespace {

constexpr const char* kRecordStopEventName = "EvtUsbThreadRecord";
constexpr const char* kReplayStopEventName = "EvtUsbThreadReplay";
constexpr uint32_t kEndPauseMs = 1000;

// A named event that existed already is handed back as it is, so it is reset here.
PlatHandle CreateStopEvent(const char* name) {
    PlatHandle event = PlatCreateEvent(name);
    if (event != nullptr) {
        PlatResetEvent(event);
    }
    return event;
}

// The cause of the last start, for LbLastError; Windows hosts read the thread's last error.
std::atomic<uint32_t> g_startError{LB_START_OK};

int StartResult(int result, uint32_t cause) {
    g_startError.store(cause);
    PlatSetLastError(cause);
    return result;
}

// The claim's only role is to exist: it is never waited on. LB_START_OK when taken.
uint32_t ClaimSingleInstance() {
    bool alreadyExisted = false;
    PlatHandle mutex = PlatCreateNamedMutex(g_instanceClaimName, &alreadyExisted);
    if (mutex == nullptr) {
        return LB_START_CLAIM_FAILED;
    }
    if (alreadyExisted) {
        PlatCloseHandle(mutex);
        return LB_START_CLAIMED;
    }
    g_libraryState.mutex = mutex;
    return LB_START_OK;
}

}  // namespace

extern "C" {

LINEBOX_API int LINEBOX_CALL InitQKUsb(int /*reserved*/, LbWindow hostWindow) {
    PlatDebugOutput("++++++++++++++++++> Func: InitQKUsb\n");
    EvaluateRunMode();
    if (g_libraryState.mutex != nullptr) {
        return StartResult(-1, LB_START_ALREADY_STARTED);
    }
    PlatDebugOutput("-------------------> Create mutex\n");
    if (uint32_t refused = ClaimSingleInstance(); refused != LB_START_OK) {
        return StartResult(-1, refused);
    }
    ApplyFactorySettings();
    BindDriverTable();
    // Every decoded event goes through its device's outbox to the host window.
    SetDecodeSink(&kDeviceEventsSink);
    // Called directly, not through its entry. The table is complete before the transport
    // starts any thread.
    LbHandle transport = InitUsbDev(LB_DECODE_BUFFER_SIZE, hostWindow, ReceiveCallback);
    g_libraryState.transportHandle.store(transport);
    if (transport == nullptr) {
        // Claimed but not started: the host ends with EndQKUsb before it tries again.
        return StartResult(g_libraryState.started.load(), PlatGetLastError());
    }
    // The open has published hostWindow as the target of every event (base/host_window.h).
    g_libraryState.recordStopEvent.store(CreateStopEvent(kRecordStopEventName));
    g_libraryState.replayStopEvent.store(CreateStopEvent(kReplayStopEventName));
    g_libraryState.started.store(1);
    return StartResult(1, LB_START_OK);
}

LINEBOX_API int LINEBOX_CALL TestInitQKUsb(int reserved, LbWindow hostWindow) {
    return InitQKUsb(reserved, hostWindow);
}

LINEBOX_API void LINEBOX_CALL EndQKUsb(void) {
    PlatDebugOutput("++++++++++++++++++> Func: EndQKUsb\n");
    if (g_libraryState.mutex == nullptr) {
        return;
    }
    QuietStopPlayback();
    CloseStopEvent(g_libraryState.replayStopEvent);
    QuietStopRecord();
    CloseStopEvent(g_libraryState.recordStopEvent);
    g_libraryState.started.store(0);
    // The handle keeps its value until the next start.
    if (LbHandle transport = g_libraryState.transportHandle.load()) {
        g_driverTable.unInitUsbDev(transport);
    }
    PlatDebugOutput("-------------------### Close mutex\n");
    PlatCloseHandle(g_libraryState.mutex);
    g_libraryState.mutex = nullptr;
    PlatDebugOutput("++++++++++++++++++> Func: EndQKUsb end\n");
    PlatSleep(kEndPauseMs);
}

LINEBOX_API uint32_t LINEBOX_CALL LbLastError(void) {
    return g_startError.load();
}

LINEBOX_API int LINEBOX_CALL GetDeviceId(void) {
    DeviceRecordRef first(kIndexFirstDevice);
    return first ? first->profile.model : 0;
}

}  // extern "C"
