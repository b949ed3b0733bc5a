// SPDX-License-Identifier: MIT
// The host side of the Wine end-to-end run: a Windows program that loads linebox.dll as a
// host does and drives the virtual boxes of wine_boxes.cpp through Wine's HID stack. It
// expects a box of each model to be found (and the box on the wrong usage page not), an
// incoming call from each after a command, the key-1 box's unplug after a second one, a dial
// on each box, and an unload of the started library with its reader threads running.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on
// Some editions of the HID headers declare no C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linebox.h"
#include "tests/win32/host_harness.h"

namespace {

int g_passed = 0;
int g_failed = 0;

bool Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? g_passed : g_failed)++;
    return ok;
}

struct HostEvent {
    WPARAM code;
    LPARAM value;
};
std::vector<HostEvent> g_events;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        g_events.push_back(HostEvent{wParam, lParam});
        std::printf("INFO: event %u, value %ld\n", static_cast<unsigned>(wParam),
                    static_cast<long>(lParam));
        std::fflush(stdout);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

std::vector<LPARAM> Values(WPARAM code, size_t from = 0) {
    std::vector<LPARAM> values;
    for (size_t i = from; i < g_events.size(); ++i) {
        if (g_events[i].code == code) {
            values.push_back(g_events[i].value);
        }
    }
    return values;
}

// Pumps until `count` events of `code` have come after `from`, or the time is up.
std::vector<LPARAM> PumpForEvents(WPARAM code, size_t count, size_t from, uint32_t limitMs) {
    uint32_t start = GetTickCount();
    while (Values(code, from).size() < count && GetTickCount() - start < limitMs) {
        Pump(20);
    }
    return Values(code, from);
}

// The slot stored for a device path that contains `ids`, or 0.
DWORD StoredSlot(const char* ids) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kivora", 0, KEY_READ, &key) != 0) {
        return 0;
    }
    DWORD slot = 0;
    for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD nameLength = sizeof(name);
        DWORD data = 0;
        DWORD dataLength = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                          &dataLength) != 0) {
            break;
        }
        if (type == REG_DWORD && std::strstr(CharLowerA(name), ids) != nullptr) {
            std::printf("INFO: stored slot %lu for %s\n", static_cast<unsigned long>(data), name);
            slot = data;
        }
    }
    RegCloseKey(key);
    return slot;
}

// What Wine's HID bus lists, for a run in which the library found fewer boxes than were
// plugged: it tells a bus that never saw them from a library that did not open them.
void PrintHidInterfaces() {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set =
        SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        std::printf("INFO: the HID interfaces cannot be listed (error %lu)\n", GetLastError());
        return;
    }
    SP_DEVICE_INTERFACE_DATA item = {};
    item.cbSize = sizeof(item);
    DWORD index = 0;
    for (; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &item); ++index) {
        alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) char storage[1024] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        bool named = SetupDiGetDeviceInterfaceDetailA(set, &item, detail, sizeof(storage), nullptr,
                                                      nullptr) != FALSE;
        std::printf("INFO: HID interface %lu: %s\n", static_cast<unsigned long>(index),
                    named ? detail->DevicePath : "(no path)");
    }
    std::printf("INFO: Wine lists %lu HID interfaces\n", static_cast<unsigned long>(index));
    std::fflush(stdout);
    SetupDiDestroyDeviceInfoList(set);
}

const char kCallerNumber[] = "1225143013800555";
const char* const kModelIds[4] = {"vid_04d9&pid_e002", "vid_04d9&pid_2832", "vid_0c76&pid_1685",
                                  "vid_2488&pid_8003"};

struct Calls {
    HMODULE module = nullptr;
    decltype(&InitQKUsb) initQKUsb = nullptr;
    decltype(&EndQKUsb) endQKUsb = nullptr;
    decltype(&WriteUSBDev) writeUsbDev = nullptr;
    decltype(&GetDecodeBuff) getDecodeBuff = nullptr;
};

Calls Load() {
    Calls calls;
    calls.module = LoadLibraryA("linebox.dll");
    ResolveExport(calls.module, "InitQKUsb", &calls.initQKUsb);
    ResolveExport(calls.module, "EndQKUsb", &calls.endQKUsb);
    ResolveExport(calls.module, "WriteUSBDev", &calls.writeUsbDev);
    ResolveExport(calls.module, "GetDecodeBuff", &calls.getDecodeBuff);
    return calls;
}

}  // namespace

int main() {
    Calls library = Load();
    if (!Check(
            library.initQKUsb && library.endQKUsb && library.writeUsbDev && library.getDecodeBuff,
            "linebox.dll loaded with its calls")) {
        return 1;
    }
    auto writeUsbDev = library.writeUsbDev;
    auto getDecodeBuff = library.getDecodeBuff;
    HWND host = MakeHostWindow("lineboxWineVmHost", HostProc);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Kivora");

    int started = library.initQKUsb(0, host);
    DWORD startError = GetLastError();
    if (!Check(started == 1, "InitQKUsb with the host window gives 1")) {
        HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, "eTavloBoxMutex");
        std::printf("INFO: InitQKUsb gave %d, last error %lu; the claim %s; the window %s\n",
                    started, static_cast<unsigned long>(startError),
                    claim != nullptr ? "exists" : "does not exist",
                    IsWindow(host) ? "exists" : "does not exist");
        if (claim != nullptr) {
            CloseHandle(claim);
        }
    }
    // Wine's HID bus can take long to list the boxes on a busy two-core machine.
    std::vector<LPARAM> slots = PumpForEvents(LB_EVT_DEVICE_INSERTED, 4, 0, 60000);
    if (!Check(slots.size() == 4, "a box of each model attached (event 1 four times)")) {
        PrintHidInterfaces();
    }
    Pump(500);
    Check(Values(LB_EVT_DEVICE_INSERTED).size() == 4, "the box on the wrong usage page skipped");
    DWORD modelSlots[4] = {};
    std::string slotText;
    bool distinct = true;
    for (int i = 0; i < 4; ++i) {
        modelSlots[i] = StoredSlot(kModelIds[i]);
        slotText += std::string(i > 0 ? ", " : "") + "key " + std::to_string(i + 1) + ": " +
                    std::to_string(modelSlots[i]);
        for (int j = 0; j < i; ++j) {
            distinct = distinct && modelSlots[j] != modelSlots[i];
        }
        distinct = distinct && modelSlots[i] >= 1 && modelSlots[i] <= 4;
    }
    Check(distinct, "the registry holds a slot per device path (" + slotText + ")");
    DWORD key1Slot = modelSlots[0];

    // A command to each box; each answers with an incoming call.
    size_t mark = g_events.size();
    const unsigned char query[3] = {0xFF, 0x01, 0x61};
    for (LPARAM slot : slots) {
        int written = writeUsbDev(static_cast<int>(slot), query, 3, 0);
        Check(written == 3, "WriteUSBDev to slot " + std::to_string(slot) + " wrote " +
                                std::to_string(written) + " bytes");
    }
    std::vector<LPARAM> calls = PumpForEvents(LB_EVT_INCOMING_CALL, 4, mark, 10000);
    bool sixteen = calls.size() == 4;
    for (LPARAM digits : calls) {
        sixteen = sixteen && digits == 16;
    }
    Check(sixteen, "an incoming call (event 14, 16 digits) from each box");
    for (LPARAM slot : slots) {
        LbDecodeBuffer* decoded = getDecodeBuff(static_cast<int>(slot));
        std::string number;
        if (decoded != nullptr && decoded->numberLength > 0 && decoded->numberLength <= 128) {
            number.assign(reinterpret_cast<const char*>(decoded->numberText),
                          static_cast<size_t>(decoded->numberLength));
        }
        Check(number == kCallerNumber,
              "slot " + std::to_string(slot) + " decoded the number \"" + number + "\"");
    }

    // A second command: the key-1 box unplugs itself.
    mark = g_events.size();
    for (LPARAM slot : slots) {
        writeUsbDev(static_cast<int>(slot), query, 3, 0);
    }
    std::vector<LPARAM> removed = PumpForEvents(LB_EVT_DEVICE_REMOVED, 1, mark, 15000);
    Check(
        removed.size() == 1 && removed[0] == static_cast<LPARAM>(key1Slot),
        "the unplugged key-1 box is removed (event 2 with slot " + std::to_string(key1Slot) + ")");
    // Until the box is back its slot names no device. On a busy machine Wine can report the
    // removal so late that the box is back already; the slot is then not tried.
    if (Values(LB_EVT_DEVICE_INSERTED, mark).empty()) {
        Check(writeUsbDev(static_cast<int>(key1Slot), query, 3, 0) == -1,
              "its slot names no device any more");
    } else {
        std::printf("INFO: the key-1 box was back before its empty slot could be tried\n");
    }
    Check(writeUsbDev(static_cast<int>(modelSlots[3]), query, 3, 0) == 3,
          "the key-4 box is still open");

    // Plugged in again, it is found by the system's device-change message and keeps its slot.
    std::vector<LPARAM> replugged = PumpForEvents(LB_EVT_DEVICE_INSERTED, 1, mark, 15000);
    Check(replugged.size() == 1 && replugged[0] == static_cast<LPARAM>(key1Slot),
          "the key-1 box plugged in again attaches with slot " + std::to_string(key1Slot));

    // Dialling "1234567890" on each box: the frame SendCmd(14) makes, through each slot. The
    // boxes judge the pacing of its reports on their own clock.
    const unsigned char dial[14] = {0xFF, 0x0C, 0x11, 0x64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    size_t beforeDial = g_events.size();
    for (DWORD slot : modelSlots) {
        int written = writeUsbDev(static_cast<int>(slot), dial, 14, 0);
        Check(written == 14, "dialling 1234567890 through slot " + std::to_string(slot) +
                                 " wrote " + std::to_string(written) + " bytes");
    }
    Pump(300);

    // Once its dial is in, the key-1 box is pulled and put back at once, perhaps before the
    // library looks: its dead handle must still be seen, and the box opened anew on its slot.
    std::vector<LPARAM> quickRemoved = PumpForEvents(LB_EVT_DEVICE_REMOVED, 1, beforeDial, 15000);
    std::vector<LPARAM> quickBack = PumpForEvents(LB_EVT_DEVICE_INSERTED, 1, beforeDial, 15000);
    Check(quickRemoved.size() == 1 && quickRemoved[0] == static_cast<LPARAM>(key1Slot) &&
              quickBack.size() == 1 && quickBack[0] == static_cast<LPARAM>(key1Slot),
          "the key-1 box pulled and put back at once is removed and attaches again with slot " +
              std::to_string(key1Slot));
    Check(writeUsbDev(static_cast<int>(key1Slot), query, 3, 0) == 3,
          "the box put back at once takes commands");

    double before = CounterMs();
    library.endQKUsb();
    Check(CounterMs() - before >= 995, "EndQKUsb stops the library");

    // Started again, then unloaded with four reader threads running: the unload stops the
    // library under the loader lock and must come back.
    mark = g_events.size();
    Check(library.initQKUsb(0, host) == 1, "InitQKUsb again gives 1");
    std::vector<LPARAM> again = PumpForEvents(LB_EVT_DEVICE_INSERTED, 4, mark, 10000);
    Check(again.size() == 4, "the four boxes attach again");
    before = CounterMs();
    FreeLibrary(library.module);
    Check(CounterMs() - before >= 995, "unloading the started library ran EndQKUsb");
    Pump(300);

    // Loaded once more: the boxes open with the slots they had.
    library = Load();
    mark = g_events.size();
    Check(library.initQKUsb != nullptr && library.initQKUsb(0, host) == 1,
          "loaded and started once more");
    std::vector<LPARAM> reloaded = PumpForEvents(LB_EVT_DEVICE_INSERTED, 4, mark, 10000);
    bool sameSlots = reloaded.size() == 4;
    for (LPARAM slot : reloaded) {
        bool known = false;
        for (DWORD modelSlot : modelSlots) {
            known = known || slot == static_cast<LPARAM>(modelSlot);
        }
        sameSlots = sameSlots && known;
    }
    Check(sameSlots, "the boxes keep their slots across the reload");
    if (library.endQKUsb != nullptr) {
        library.endQKUsb();
    }
    DestroyWindow(host);
    FreeLibrary(library.module);
    std::printf("wine_vm_host: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
