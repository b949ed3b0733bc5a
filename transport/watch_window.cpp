// SPDX-License-Identifier: MIT
// The device watch window and its detections.
#include "transport/watch_window.h"

#include "base/host_window.h"
#include "trace/trace.h"
#include "transport/device_events.h"
#include "transport/device_records.h"
#include "transport/discovery.h"
#include "transport/report_routines.h"
#include "transport/transport_state.h"

namespace {

constexpr uint32_t kCloseWaitPollMs = 10;

void OnSettleTimer(PlatWindow window) {
    PlatDebugOutput("---- usb detect timer\n");
    PlatKillTimer(window, kSettleTimerId);
    // A second detection follows, for devices that show up late after the change.
    PlatSetTimer(window, kDetectionTimerId, kSecondDetectionDelayMs);
    RunDeviceDetection();
}

void OnModel3Data(uintptr_t slot) {
    // The library's decoder takes every model-3 device with bytes queued, so a device without
    // a slot (wParam 0, which would name the first device) is decoded as well.
    if (DecodesByRecord()) {
        DecodeModel3Devices();
        return;
    }
    LbReceiveCallback callback = g_transport.receiveCallback.load();
    if (callback != nullptr) {
        callback(static_cast<int>(slot));
    }
}

// A closed transport's window that still hands the host the events of its boxes, until the
// host has taken them; it runs no detection.
std::atomic<PlatWindow> g_handOverWindow{nullptr};

// Ends a watch window on its own thread, whether or not it is still the transport's; one
// whose boxes' events are still on their way stays for them as the hand-over window.
void EndWatchWindow(PlatWindow window) {
    PlatKillTimer(window, kDetectionTimerId);
    PlatKillTimer(window, kSettleTimerId);
    if (WindowHandsOverEvents(window)) {
        g_handOverWindow.store(window);
    } else {
        PlatKillTimer(window, kDeviceEventsTimerId);
        PlatDestroyHiddenWindow(window, kWatchWindowClassName);
    }
    g_transport.watchWindow.compare_exchange_strong(window, nullptr);
}

// The hand-over window handles only the release of the events it hands over, and ends when
// none is left.
intptr_t HandOverProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    bool release = message == kDeviceEventsMessage ||
                   (message == PLAT_WM_TIMER && wParam == kDeviceEventsTimerId);
    if (!release) {
        return PlatDefWindowProc(window, message, wParam, lParam);
    }
    ReleaseDeviceEvents(window, message == kDeviceEventsMessage ? wParam : 0);
    if (!WindowHandsOverEvents(window)) {
        PlatWindow expected = window;
        if (g_handOverWindow.compare_exchange_strong(expected, nullptr)) {
            PlatKillTimer(window, kDeviceEventsTimerId);
            PlatDestroyHiddenWindow(window, kWatchWindowClassName);
        }
    }
    return 0;
}

// Ends the window, unless the transport was opened again meanwhile and this window serves it:
// then the request is stale.
void OnCloseRequest(PlatWindow window) {
    if (g_transport.stopEvent.load() == nullptr || g_transport.watchWindow.load() != window) {
        EndWatchWindow(window);
    }
}

// A window that is no longer the transport's (left on a thread that did not dispatch while
// the transport was closed and opened again elsewhere) ends itself on its own thread instead
// of running detections beside the current one.
bool EndIfOrphaned(PlatWindow window) {
    PlatWindow current = g_transport.watchWindow.load();
    if (current == nullptr || current == window) {
        return false;
    }
    EndWatchWindow(window);
    return true;
}

}  // namespace

int CreateDeviceWatchWindow(PlatWindow hostWindow, bool freshOpen) {
    PlatWindow existing = g_transport.watchWindow.load();
    if (existing != nullptr && PlatIsWindow(existing)) {
        if (!freshOpen) {
            return 1;  // an open transport keeps its window and its host window
        }
        if (PlatIsWindowOwner(existing)) {
            // Left by a close on another thread, and adopted by this open: it serves the new
            // open's host window.
            PublishHostWindow(hostWindow);
            return 1;
        }
        // Left behind by a close on another thread. The thread opening now owns the new
        // transport's window; the old one goes when its thread dispatches again.
        g_transport.watchWindow.store(nullptr);
        PlatPostMessage(existing, kWatchWindowCloseMessage, 0, 0);
    }
    PlatWindow window = PlatCreateHiddenWindow(kWatchWindowClassName, DeviceWatchProc);
    if (window == nullptr) {
        return 0;
    }
    g_transport.watchWindow.store(window);
    PlatSetTimer(window, kDetectionTimerId, kFirstDetectionDelayMs);
    TraceLog("-------> Set Usb (200ms)Timer %X\n", PlatTickCount());
    TraceLog("------->InitUsbPnpMsgWnd (%X)\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(window)));
    PublishHostWindow(hostWindow);
    return 1;
}

void DestroyDeviceWatchWindow() {
    PlatWindow window = g_transport.watchWindow.load();
    if (window == nullptr) {
        return;
    }
    EndWatchWindow(window);
    g_transport.watchWindow.store(nullptr);
}

void EndHandOverWindowHere() {
    PlatWindow window = g_handOverWindow.load();
    if (window != nullptr && PlatIsWindowOwner(window) &&
        g_handOverWindow.compare_exchange_strong(window, nullptr)) {
        PlatKillTimer(window, kDeviceEventsTimerId);
        PlatDestroyHiddenWindow(window, kWatchWindowClassName);
    }
}

void CloseDeviceWatchWindow() {
    PlatWindow window = g_transport.watchWindow.load();
    if (window == nullptr) {
        return;
    }
    if (PlatIsWindowOwner(window)) {
        DestroyDeviceWatchWindow();
        return;
    }
    if (!PlatIsWindow(window)) {
        // Gone with its thread already; only the handle is left to forget.
        g_transport.watchWindow.compare_exchange_strong(window, nullptr);
        return;
    }
    // Only the owner thread may destroy it. If that thread is not dispatching (it may be the
    // one unloading the library), the window stays until a later request reaches it.
    PlatPostMessage(window, kWatchWindowCloseMessage, 0, 0);
    for (uint32_t waited = 0; waited < kWatchWindowCloseWaitMs; waited += kCloseWaitPollMs) {
        if (g_transport.watchWindow.load() != window) {
            return;
        }
        PlatSleep(kCloseWaitPollMs);
    }
    TraceLog("---- usb watch window left to its thread");
}

intptr_t DeviceWatchProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (window == g_handOverWindow.load()) {
        return HandOverProc(window, message, wParam, lParam);
    }
    bool ours = message == PLAT_WM_TIMER || message == PLAT_WM_DEVICECHANGE ||
                message == kModel3DataMessage || message == kWatchWindowCloseMessage ||
                message == kDeviceEventsMessage;
    if (ours && EndIfOrphaned(window)) {
        return 0;
    }
    switch (message) {
        case PLAT_WM_CREATE:
            PlatDebugOutput("---- Usb Watch window create !\n");
            return 0;
        case PLAT_WM_TIMER:
            if ((wParam == kDetectionTimerId || wParam == kSettleTimerId) && InsideDeviceDecode()) {
                // A host callback pumps inside a decode on this thread: a detection could tear
                // down the device being decoded and wait for it. The timer runs on and fires
                // again.
                return 0;
            }
            if (wParam == kDetectionTimerId) {
                RunDeviceDetection();
                PlatKillTimer(window, kDetectionTimerId);
            } else if (wParam == kSettleTimerId) {
                OnSettleTimer(window);
            } else if (wParam == kDeviceEventsTimerId) {
                ReleaseDeviceEvents(window, 0);
            }
            return 0;
        case PLAT_WM_POWERBROADCAST:
            return 0;
        case PLAT_WM_DEVICECHANGE:
            // Every further change within the settle time starts the wait again, so a burst
            // of changes gives one pair of detections.
            PlatKillTimer(window, kSettleTimerId);
            PlatSetTimer(window, kSettleTimerId, kSettleDelayMs);
            return 0;
        case kModel3DataMessage:
            OnModel3Data(wParam);
            return 0;
        case kDeviceEventsMessage:
            ReleaseDeviceEvents(window, wParam);
            return 0;
        case kWatchWindowCloseMessage:
            OnCloseRequest(window);
            return 0;
        default:
            return PlatDefWindowProc(window, message, wParam, lParam);
    }
}

namespace {

// An unmarked record whose path is in the view: its reader ended with the device it was
// opened on, and the box there now is another one.
bool ReplacedOnItsPath(const DeviceRecord* record, const void* snapshot) {
    return SnapshotHoldsPath(*static_cast<const InterfaceSnapshot*>(snapshot), record->devicePath);
}

}  // namespace

namespace {

void DetectDevicesLocked() LB_REQUIRES(g_deviceManagementLock) {
    if (g_transport.stopEvent.load() == nullptr) {
        return;
    }
    PlatDebugOutput("---- usb detect start!\n");
    InterfaceSnapshot snapshot;
    if (!TakeInterfaceSnapshot(&snapshot)) {
        // Without a view nothing can be judged present or gone; the next change tries again.
        return;
    }
    ClearPresentMarks();
    MarkPresentDevices(snapshot);
    // The old record goes before its path opens again, so that the host hears event 2 before
    // event 1 and the path's stored slot is free for the new record.
    SweepAbsentDevicesWhere(ReplacedOnItsPath, &snapshot);
    int position = 0;
    for (int result = DiscoverNextDeviceIn(&snapshot, &position); result != kNoDeviceOpened;
         result = DiscoverNextDeviceIn(&snapshot, &position)) {
        PostDeviceAttached(result == kOpenedWithoutSlot ? 0 : result);
    }
    ReleaseInterfaceSnapshot(&snapshot);
    SweepAbsentDevices();
}

}  // namespace

void RunDeviceDetection() {
    {
        MutexHold hold(g_deviceManagementLock);
        DetectDevicesLocked();
    }
    FinishClosedDevices();
}

void PostDeviceAttached(int slot) {
    AnnounceDevice(slot);
}

void RequestDeviceRescan() {
    PlatWindow window = g_transport.watchWindow.load();
    if (window != nullptr && PlatIsWindow(window)) {
        PlatPostMessage(window, PLAT_WM_DEVICECHANGE, PLAT_DBT_DEVNODES_CHANGED,
                        static_cast<intptr_t>(PLAT_DBT_DEVNODES_CHANGED));
    }
}
