// SPDX-License-Identifier: MIT
// Finding and opening HID interfaces on Windows: device setup enumeration of the HID interface
// class, and the HID class driver's attribute and capability calls.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/win32/win32_internal.h"

// The HID headers come after windows.h; some editions of them declare no C linkage.
#include <setupapi.h>
extern "C" {
// clang-format off
#include <hidsdi.h>
#include <hidpi.h>
// clang-format on
}

namespace {

// A detail record larger than this is not a HID interface path this library can use.
constexpr DWORD kLargestDetail = 64 * 1024;

// Copies the path out of a fetched detail record of `size` bytes; null when it is not
// terminated inside the record or memory runs out.
char* CopyDevicePath(const SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size) {
    const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (size <= offset) {
        return nullptr;
    }
    const char* text = detail->DevicePath;
    size_t room = size - offset;
    const void* end = std::memchr(text, '\0', room);
    if (end == nullptr) {
        return nullptr;
    }
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

// The path of one interface of an enumeration set, or null where it cannot be read.
char* FetchInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &required, nullptr);
    if (required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) ||
        required > kLargestDetail) {
        return nullptr;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, required));
    if (detail == nullptr) {
        return nullptr;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    char* path = nullptr;
    if (SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, required, nullptr, nullptr)) {
        path = CopyDevicePath(detail, required);
    }
    std::free(detail);
    return path;
}

}  // namespace

bool PlatHidInterfacePaths(char*** paths, int* count) {
    if (paths == nullptr || count == nullptr) {
        return false;
    }
    *paths = nullptr;
    *count = 0;
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    // One set for the whole list: every member of it is of the same moment.
    HDEVINFO set =
        SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return true;
    }
    char** list = nullptr;
    int found = 0;
    int capacity = 0;
    bool complete = true;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, member, &interfaceData)) {
            break;
        }
        if (found == capacity) {
            int grown = capacity > 0 ? capacity * 2 : 16;
            auto* larger =
                static_cast<char**>(std::realloc(list, static_cast<size_t>(grown) * sizeof(char*)));
            if (larger == nullptr) {
                complete = false;
                break;
            }
            list = larger;
            capacity = grown;
        }
        list[found++] = FetchInterfacePath(set, &interfaceData);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!complete) {
        PlatFreePathList(list, found);
        return false;
    }
    *paths = list;
    *count = found;
    return true;
}

PlatDevice PlatHidOpen(const char* path, bool forWriting) {
    if (path == nullptr) {
        return nullptr;
    }
    DWORD access = forWriting ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    HANDLE device = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return device == INVALID_HANDLE_VALUE ? nullptr : static_cast<PlatDevice>(device);
}

void PlatHidClose(PlatDevice device) {
    if (device != nullptr) {
        CloseHandle(static_cast<HANDLE>(device));
    }
}

bool PlatHidAttributes(PlatDevice device, uint16_t* vendorId, uint16_t* productId) {
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    if (!HidD_GetAttributes(static_cast<HANDLE>(device), &attributes)) {
        return false;
    }
    if (vendorId != nullptr) {
        *vendorId = attributes.VendorID;
    }
    if (productId != nullptr) {
        *productId = attributes.ProductID;
    }
    return true;
}

bool PlatHidGone(PlatDevice device) {
    if (device == nullptr) {
        return false;
    }
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    if (HidD_GetAttributes(static_cast<HANDLE>(device), &attributes)) {
        return false;
    }
    // Only the answers that say the device is not there; any other failure tells nothing. A
    // handle whose device is being removed gets STATUS_DELETE_PENDING, which reaches the
    // caller as ERROR_ACCESS_DENIED; Wine answers so on every call to a pulled box's handle,
    // also once a box has been put back on the same path.
    DWORD error = GetLastError();
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEV_NOT_EXIST ||
           error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED;
}

bool PlatHidUsagePage(PlatDevice device, uint16_t* usagePage) {
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(static_cast<HANDLE>(device), &preparsed)) {
        return false;
    }
    HIDP_CAPS caps = {};
    bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (read && usagePage != nullptr) {
        *usagePage = caps.UsagePage;
    }
    return read;
}
