// SPDX-License-Identifier: MIT
// The library's decoder run for one device, and the release of each device's events to the
// host on the watch window's thread.
//
// Decoded events go through the device's outbox (decode/event_outbox.h): they are posted at
// once while no batch of the device is in the host's hands; after each batch a marker goes to
// the watch window, and the device's later events wait until it comes back (or, for a host
// window on another thread, until the host reads a text or kOutboxReadWaitMs passed).
//
// When a box goes, or the transport closes, its outbox is kept until the host has taken what
// it holds (event 2 last, after a removal). The watch window stays for as long as a closed
// transport's outboxes need it, handling only their markers, and then ends itself.
#ifndef LINEBOX_TRANSPORT_DEVICE_EVENTS_H
#define LINEBOX_TRANSPORT_DEVICE_EVENTS_H

#include <cstdint>

#include "platform/platform.h"
#include "transport/transport_state.h"

// Private messages and timer of the watch window. wParam: a marker coming back, or 0 for a
// release asked by a decoder or a text read.
constexpr uint32_t kDeviceEventsMessage = 0x0AC5;
constexpr uintptr_t kDeviceEventsTimerId = 3041;
// How soon a post the host's full queue refused is tried again.
constexpr uint32_t kRefusedPostRetryMs = 50;

// Gives a new record its outbox, bound to its decode buffer, the host window and the watch
// window. False without memory.
bool BindDeviceEvents(DeviceRecord* record);
// The record goes: its outbox is kept (with event 2 last when the sweep removed it) until the
// host has taken what it holds, or freed now when it holds nothing. After its reader ended.
// True when the record is kept instead, with bytes still to decode (a model-3 box whose host
// did not pump): FinishClosedDevices decodes them and frees it.
bool RetireDeviceEvents(DeviceRecord* record);
// Decodes the last bytes of the boxes kept by RetireDeviceEvents, then retires them as any
// other. Called once the device management is let go, as the decoder runs host code (the
// receive trace), which may wait for another thread that opens or closes the transport.
void FinishClosedDevices();
// True when the transport's decoder is the library's own, which decodes by record.
bool DecodesByRecord();
// Decodes what the device's queue holds, without waiting for more: after its reader queued a
// report. The caller keeps the record alive.
void DecodeDevice(DeviceRecord* record);
// Decodes one report's bytes as they are, on the device's reader thread, as DecodeDevice would
// had they been queued (the same trace lines, in the same order).
void DecodeReport(DeviceRecord* record, const unsigned char* bytes, uint32_t count);
// For the watch window's model-3 wake-up: decodes every model-3 device that has bytes queued.
void DecodeModel3Devices();
// The watch window's handling of kDeviceEventsMessage and of its timer.
void ReleaseDeviceEvents(PlatWindow window, uintptr_t marker);
// Event 1 for a record just opened: after the events still on their way from a box that was
// on the same path, or at once.
void AnnounceDevice(int slot);
// True while a closed transport's outboxes still need the window for their markers.
bool WindowHandsOverEvents(PlatWindow window);
// Drops every event still held for the host, with a trace line of the count: the library is
// unloaded, so nobody could read their texts. The window of a closed transport goes too when
// it is this thread's.
void DiscardUndeliveredEvents();
// True while this thread decodes device events: opening or closing the transport, or running a
// detection, from there (a host callback) could wait for the decode's own hold on its device.
bool InsideDeviceDecode();
// What a fresh open of the transport does for the events: how the host's handling of a text
// event shows, and the end of a closed transport's events that nobody is left to release.
void StartDeviceDecoding(PlatWindow hostWindow);

// The library's decode sink, which the library gives when it starts: every device's events go
// through its outbox, and ReceiveCallback's slot numbers to the device's record.
struct DecodeSink;
extern const DecodeSink kDeviceEventsSink;

#endif  // LINEBOX_TRANSPORT_DEVICE_EVENTS_H
