// SPDX-License-Identifier: MIT
// The device watch window: a hidden window on the thread that opened the transport. Device
// changes reach it as messages; it lets them settle, then runs detections there (discovery of
// new devices and the sweep of vanished ones), announces opened devices to the host, and runs
// the decoder for model-3 devices, whose reader threads post their wake-ups to it.
#ifndef LINEBOX_TRANSPORT_WATCH_WINDOW_H
#define LINEBOX_TRANSPORT_WATCH_WINDOW_H

#include <cstdint>

#include "platform/platform.h"

constexpr char kWatchWindowClassName[] = "qvmUsbPnpMessageWindow";
constexpr uintptr_t kDetectionTimerId = 3037;
constexpr uintptr_t kSettleTimerId = 3039;
constexpr uint32_t kFirstDetectionDelayMs = 200;
constexpr uint32_t kSettleDelayMs = 50;
constexpr uint32_t kSecondDetectionDelayMs = 100;
// Asks the window's own thread to destroy it when the transport was closed elsewhere.
constexpr uint32_t kWatchWindowCloseMessage = 0x0AC4;
// How long closing the transport on another thread waits for the window thread to do that.
constexpr uint32_t kWatchWindowCloseWaitMs = 1000;

// Creates the window on the calling thread and arms the first detection; keeps the window
// when it exists already, unless a fresh open finds one that another thread left behind.
// 1, or 0 when no window can be created.
int CreateDeviceWatchWindow(PlatWindow hostWindow, bool freshOpen);
// Destroys the window; on its owner thread only. Nothing happens without a window.
void DestroyDeviceWatchWindow();
// Ends, on this thread, a closed transport's window that still hands over events (the library
// is unloaded).
void EndHandOverWindowHere();
// Ends the window from any thread: at once on its owner thread, otherwise by asking the owner
// thread and waiting for it at most kWatchWindowCloseWaitMs.
void CloseDeviceWatchWindow();

intptr_t DeviceWatchProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// One detection: clear the present marks, open every new device (event 1 each), sweep out the
// ones not seen (event 2 each). Does nothing while the transport is closed.
void RunDeviceDetection();
// Writes the attach trace and hands the host event 1 with the slot number (AnnounceDevice).
void PostDeviceAttached(int slot);

#endif  // LINEBOX_TRANSPORT_WATCH_WINDOW_H
