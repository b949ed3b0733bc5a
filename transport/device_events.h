// The library's decoder run for one device, and the release of each device's events to the
// host on the watch window's thread.
//
// Decoded events go through the device's outbox (decode/event_outbox.h): they are posted at
// once while no text event of the device is in the host's hands; after a text event a marker
// goes to the watch window, and the device's later events wait until it comes back (or, for a
// host window on another thread, until the host reads a text or kOutboxReadWaitMs passed).
#ifndef LINEBOX_TRANSPORT_DEVICE_EVENTS_H
#define LINEBOX_TRANSPORT_DEVICE_EVENTS_H

#include <cstdint>

#include "platform/platform.h"
#include "transport/transport_state.h"

// Private messages and timer of the watch window. wParam: a marker coming back, or 0 for a
// release asked by a decoder or a text read.
constexpr uint32_t kDeviceEventsMessage = 0x0AC5;
constexpr uintptr_t kDeviceEventsTimerId = 3041;

// Binds a new record's outbox to its decode buffer and to the watch window.
void BindDeviceEvents(DeviceRecord* record);
// True when the transport's decoder is the library's own, which decodes by record.
bool DecodesByRecord();
// Decodes what the device's queue holds, without waiting for more: after its reader queued a
// report. The caller keeps the record alive.
void DecodeDevice(DeviceRecord* record);
// For the watch window's model-3 wake-up: decodes every model-3 device that has bytes queued.
void DecodeModel3Devices();
// The watch window's handling of kDeviceEventsMessage and of its timer.
void ReleaseDeviceEvents(uintptr_t marker);
// Posts what a device still holds, ahead of its removal event.
void FlushDeviceEvents(DeviceRecord* record);
// True while this thread decodes device events: opening or closing the transport, or running a
// detection, from there (a host callback) could wait for the decode's own hold on its device.
bool InsideDeviceDecode();
// Starts and ends the routing of ReceiveCallback's slot numbers to records (transport open).
void StartDeviceDecoding(PlatWindow hostWindow);
void StopDeviceDecoding();

#endif  // LINEBOX_TRANSPORT_DEVICE_EVENTS_H
