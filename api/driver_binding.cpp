// Binds the driver table to the transport's entry points.
#include "api/library_state.h"

void BindDriverTable() {
    // Slot order 1 to 12. Slots 2 and 12, and 5, 6 and 9, share one entry under other names.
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
