// SPDX-License-Identifier: MIT
// Between backends, not for the core: a device backend whose devices the system does not
// announce itself (the simulated box, the hidraw hot-plug monitor) tells the window part of
// its platform that devices came or went.
#ifndef LINEBOX_PLATFORM_DEVICE_CHANGE_H
#define LINEBOX_PLATFORM_DEVICE_CHANGE_H

// Posts WM_DEVICECHANGE (wParam PLAT_DBT_DEVNODES_CHANGED, lParam 0) to every hidden window of
// the process, as the system does when devices come and go. Thread: any. Blocks: no.
void PlatBroadcastDeviceChange();

#endif  // LINEBOX_PLATFORM_DEVICE_CHANGE_H
