// SPDX-License-Identifier: MIT
// Opening and closing the transport: InitUsbDev and UnInitUsbDev.
#include "base/host_window.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/device_events.h"
#include "transport/device_records.h"
#include "transport/transport_state.h"
#include "transport/watch_window.h"

namespace {

// A reader that is slow to end gets this long before the teardown goes on to the next; its
// own teardown then waits for it without a limit.
constexpr uint32_t kReaderEndPollMs = 10;
constexpr int kReaderEndPolls = 200;
constexpr uint32_t kSettleBeforeTeardownMs = 100;

void WaitBrieflyForReaders() {
    for (DeviceRecord* walk = g_transport.listHead.load(); walk != nullptr;
         walk = walk->next.load()) {
        for (int poll = 0;
             poll < kReaderEndPolls && walk->readerState.load() != ReaderState::kEnded; ++poll) {
            PlatSleep(kReaderEndPollMs);
        }
    }
}

void CloseEveryDevice() {
    for (DeviceRecord* first = g_transport.listHead.load(); first != nullptr;
         first = g_transport.listHead.load()) {
        UnlinkDeviceRecord(first);
        // What its box sent still reaches the host after the close, each text readable.
        CloseDeviceRecord(first);
    }
    SpinLockHold hold(g_deviceLookupLock);
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        g_transport.slotTable[slot].store(nullptr);
    }
}

}  // namespace

LbHandle LINEBOX_CALL InitUsbDev(int decodeBufferSize, LbWindow hostWindow,
                                 LbReceiveCallback callback) {
    // A refusal leaves its cause (LbStartError) as the thread's last error, for InitQKUsb and
    // for hosts that open the transport themselves.
    if (hostWindow == nullptr || !PlatIsWindow(hostWindow)) {
        PlatSetLastError(LB_START_NO_WINDOW);
        return nullptr;
    }
    if (OnReaderThread() || InsideDeviceDecode()) {
        PlatSetLastError(LB_START_LIBRARY_THREAD);
        return nullptr;
    }
    MutexHold hold(g_deviceManagementLock);
    PlatHandle stop = g_transport.stopEvent.load();
    bool fresh = stop == nullptr;
    if (fresh) {
        stop = PlatCreateEvent(nullptr);
        if (stop == nullptr) {
            PlatSetLastError(LB_START_NO_RESOURCES);
            return nullptr;
        }
    } else {
        PlatResetEvent(stop);
    }
    g_transport.decodeBufferSize.store(decodeBufferSize);
    g_transport.receiveCallback.store(callback);
    // The one place the callback is looked at: a host that hands in the library's own
    // ReceiveCallback gets the library's decoding, as InitQKUsb does.
    g_transport.receiveMode.store(callback == ReceiveCallback ? ReceiveMode::kLibraryDecodes
                                                              : ReceiveMode::kHostReadsBytes);
    g_transport.stopEvent.store(stop);
    if (fresh) {
        StartDeviceDecoding(hostWindow);
    }
    // Without the window no detection would ever run: a fresh open fails as a whole. An open
    // transport keeps its devices either way.
    if (!CreateDeviceWatchWindow(hostWindow, fresh) && fresh) {
        g_transport.stopEvent.store(nullptr);
        PlatCloseHandle(stop);
        PlatSetLastError(LB_START_NO_WATCH_WINDOW);
        return nullptr;
    }
    PlatSetLastError(LB_START_OK);
    return stop;
}

int LINEBOX_CALL UnInitUsbDev(LbHandle) {
    if (OnReaderThread() || InsideDeviceDecode()) {
        TraceLog("---- usb close refused on a reader thread");
        return 0;
    }
    int closed = 0;
    {
        MutexHold hold(g_deviceManagementLock);
        PlatHandle stop = g_transport.stopEvent.load();
        if (stop == nullptr) {
            return 0;
        }
        PlatSetEvent(stop);
        WaitBrieflyForReaders();
        PlatSleep(kSettleBeforeTeardownMs);
        CloseEveryDevice();
        // The boxes' outboxes hand the host the rest; nothing new goes to the host.
        ClearHostWindow();
        // Closed before the window goes, so that a detection still queued on the window's
        // thread finds the transport closed and does nothing.
        g_transport.stopEvent.store(nullptr);
        closed = PlatCloseHandle(stop) ? 1 : 0;
        // On its own thread the window goes at once, before another open could adopt it.
        PlatWindow window = g_transport.watchWindow.load();
        if (window != nullptr && PlatIsWindowOwner(window)) {
            DestroyDeviceWatchWindow();
        }
    }
    // The last bytes of boxes kept by the close, now that the device management is let go;
    // their outboxes keep the window as their hand-over window.
    FinishClosedDevices();
    // Elsewhere only its thread may destroy it; this asks, and waits a little.
    CloseDeviceWatchWindow();
    ReleaseRetiredDecodeBuffers();
    return closed;
}
