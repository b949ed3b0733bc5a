// SPDX-License-Identifier: MIT
// The slot store on Windows: the volatile registry key HKEY_CURRENT_USER\Software\Kivora, one
// REG_DWORD value per device path. Volatile, so the numbers last until the user logs off.
#include "platform/win32/win32_internal.h"

namespace {

DWORD Capacity(size_t capacity) {
    return capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
}

}  // namespace

PlatSlotStore PlatOpenSlotStore() {
    HKEY software = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &software) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    HKEY store = nullptr;
    DWORD disposition = 0;
    LONG created = RegCreateKeyExA(software, "Kivora", 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &store, &disposition);
    RegCloseKey(software);
    return created == ERROR_SUCCESS ? static_cast<PlatSlotStore>(store) : nullptr;
}

bool PlatSlotStoreEnum(PlatSlotStore store, int index, char* name, size_t nameCapacity,
                       uint32_t* type, unsigned char* data, size_t* dataLength) {
    if (store == nullptr || index < 0 || name == nullptr || nameCapacity == 0 || data == nullptr ||
        dataLength == nullptr) {
        return false;
    }
    DWORD nameRoom = Capacity(nameCapacity);
    DWORD dataRoom = Capacity(*dataLength);
    DWORD valueType = 0;
    LONG result = RegEnumValueA(static_cast<HKEY>(store), static_cast<DWORD>(index), name,
                                &nameRoom, nullptr, &valueType, data, &dataRoom);
    if (result != ERROR_SUCCESS) {
        return false;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    *dataLength = dataRoom;
    return true;
}

bool PlatSlotStoreSetDword(PlatSlotStore store, const char* name, uint32_t value) {
    if (store == nullptr || name == nullptr) {
        return false;
    }
    if (PlatFaultHit(PLAT_FAULT_SLOT_STORE_WRITE)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    // REG_DWORD data is the little-endian word, as the processor holds it.
    DWORD data = value;
    return RegSetValueExA(static_cast<HKEY>(store), name, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&data), sizeof(data)) == ERROR_SUCCESS;
}

void PlatCloseSlotStore(PlatSlotStore store) {
    if (store != nullptr) {
        RegCloseKey(static_cast<HKEY>(store));
    }
}
