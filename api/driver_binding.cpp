// SPDX-License-Identifier: MIT
// Binds the driver table to the transport's entry points.
#include "api/library_state.h"

void BindDriverTable() {
    // Entry order 1 to 12. Entries 2 and 12, and 5, 6 and 9, share one function under other
    // names.
    g_driverTable.initUsbDev = InitUsbDev;
    g_driverTable.printDeviceConfigurations = PrintDeviceConfigurations;
    g_driverTable.writeUsbDev = WriteUSBDev;
    g_driverTable.readUsbDev = ReadUSBDev;
    g_driverTable.usbRecord = USBRecord;
    g_driverTable.usbReplay = USBReplay;
    g_driverTable.unInitUsbDev = UnInitUsbDev;
    g_driverTable.getStatusString = GetStatusString;
    g_driverTable.usbHaltTransfer = USBHaltTransfer;
    g_driverTable.getDecodeBuff = GetDecodeBuff;
    g_driverTable.getDeviceStatus = GetDeviceStatus;
    g_driverTable.usbPnpDevDetect = UsbPnpDevDetect;
}
