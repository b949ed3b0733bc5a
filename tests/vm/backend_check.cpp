// SPDX-License-Identifier: MIT
// The hidraw backend alone against the kernel's HID stack: virtual boxes of every model on
// /dev/uhid, then enumeration, attributes, usage pages, reads with the report-ID byte,
// writes, cancel, unplug and hot-plug notices, and the trace for a user without access.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "linebox_posix.h"
#include "platform/platform.h"
#include "platform/posix/hidraw/hidraw_internal.h"
#include "tests/vm/uhid_box.h"
#include "tests/vm/vm_check.h"

using vmbox::BoxModel;
using vmbox::UhidBox;
using vmcheck::Check;
using vmcheck::Info;

namespace {

std::atomic<int> g_deviceChanges{0};

intptr_t WatchProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == PLAT_WM_DEVICECHANGE) {
        g_deviceChanges++;
        return 0;
    }
    return PlatDefWindowProc(window, message, wParam, lParam);
}

// Dispatches this thread's messages until `done` holds or the time is up.
template <typename Done>
bool PumpUntil(Done done, int timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    for (;;) {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
        if (done()) {
            return true;
        }
        if (vmcheck::NowMs() > end) {
            return false;
        }
        usleep(2000);
    }
}

std::vector<std::string> g_trace;
void CaptureTrace(const char* text) {
    g_trace.push_back(text);
    std::printf("TRACE: %s", text);
}

std::vector<std::string> Enumerate() {
    char** list = nullptr;
    int count = 0;
    std::vector<std::string> paths;
    if (!PlatHidInterfacePaths(&list, &count)) {
        return paths;
    }
    for (int i = 0; i < count; ++i) {
        if (list[i] != nullptr) {
            paths.push_back(list[i]);
        }
    }
    PlatFreePathList(list, count);
    return paths;
}

std::string Hex(const unsigned char* bytes, size_t count) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof(part), i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

// Reads one report through the backend: start, wait on the completion, finish.
bool ReadOne(PlatDevice device, PlatTransfer* transfer, unsigned char* buffer, uint32_t length,
             uint32_t* count, int timeoutMs) {
    int started = PlatStartRead(device, transfer, buffer, length, count);
    if (started == PLAT_IO_DONE) {
        return true;
    }
    if (started != PLAT_IO_PENDING) {
        return false;
    }
    PlatHandle handle = PlatTransferEvent(transfer);
    if (PlatWaitAny(&handle, 1, static_cast<uint32_t>(timeoutMs)) != 0) {
        PlatCancelTransfers(device, transfer);
        PlatFinishTransfer(device, transfer, count);
        return false;
    }
    return PlatFinishTransfer(device, transfer, count);
}

struct Interface {
    std::string path;
    UhidBox* box;
    int collection;  // 0 plain, else 1-based
};

void CheckReads(const Interface& in) {
    const BoxModel& model = *in.box->model;
    PlatDevice device = PlatHidOpen(in.path.c_str(), false);
    PlatTransfer* transfer = PlatCreateTransfer();
    if (!Check(device != nullptr && transfer != nullptr, "%s: opened read-only", in.path.c_str())) {
        return;
    }
    vmbox::BoxWaitOpen(in.box, 2000);
    unsigned char id = in.collection == 2 ? 2 : model.reportId;
    // hidraw gives the report ID byte only for numbered reports.
    unsigned char sent[16];
    size_t dataLength = model.readLength - 1;
    size_t sentLength = 0;
    if (id != 0) {
        sent[sentLength++] = id;
    }
    for (size_t i = 0; i < dataLength; ++i) {
        sent[sentLength++] = static_cast<unsigned char>(0x10 * in.collection + i + 1);
    }
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof(buffer));
    uint32_t count = 0;
    int started = PlatStartRead(device, transfer, buffer, model.readLength, &count);
    Check(started == PLAT_IO_PENDING, "%s: read with no report waiting is pending",
          in.path.c_str());
    vmbox::BoxSendInput(in.box, sent, sentLength);
    PlatHandle handle = PlatTransferEvent(transfer);
    bool ready = PlatWaitAny(&handle, 1, 2000) == 0;
    bool finished = ready && PlatFinishTransfer(device, transfer, &count);
    unsigned char expected[16] = {id};
    std::memcpy(expected + 1, id != 0 ? sent + 1 : sent, dataLength);
    Check(finished && count == model.readLength &&
              std::memcmp(buffer, expected, model.readLength) == 0 &&
              buffer[model.readLength] == 0xEE,
          "%s (%s): report arrives as %s (got %u bytes: %s)", in.path.c_str(), model.name,
          Hex(expected, model.readLength).c_str(), count, Hex(buffer, count).c_str());

    // The same report sent while no read is outstanding is waiting for the next one.
    vmbox::BoxSendInput(in.box, sent, sentLength);
    usleep(20000);
    std::memset(buffer, 0xEE, sizeof(buffer));
    started = PlatStartRead(device, transfer, buffer, model.readLength, &count);
    // Ready with no further report (a node with several collections completes it through its
    // sorter thread, so not necessarily within the call).
    ready = started == PLAT_IO_PENDING && PlatWaitAny(&handle, 1, 1000) == 0;
    finished = ready && PlatFinishTransfer(device, transfer, &count);
    Check(finished && count == model.readLength &&
              std::memcmp(buffer, expected, model.readLength) == 0,
          "%s: a report already waiting makes the read ready", in.path.c_str());
    PlatDestroyTransfer(transfer);
    PlatHidClose(device);
}

// A read handle opened beside the path's write handle shares the write handle's file; it
// behaves as a handle of its own all the same.
void CheckReadBesideWrite(const Interface& in) {
    const BoxModel& model = *in.box->model;
    unsigned char sent[16] = {};
    size_t sentLength = model.readLength - (model.reportId != 0 ? 0 : 1);
    sent[0] = model.reportId != 0 ? model.reportId : 0x21;
    PlatDevice writer = PlatHidOpen(in.path.c_str(), true);
    vmbox::BoxWaitOpen(in.box, 2000);
    // Sent before the read handles open: neither of them may read it.
    vmbox::BoxSendInput(in.box, sent, sentLength);
    usleep(20000);
    PlatDevice reader = PlatHidOpen(in.path.c_str(), false);
    PlatDevice other = PlatHidOpen(in.path.c_str(), false);
    PlatTransfer* transfer = PlatCreateTransfer();
    PlatTransfer* otherTransfer = PlatCreateTransfer();
    if (!Check(writer != nullptr && reader != nullptr && other != nullptr && transfer != nullptr &&
                   otherTransfer != nullptr,
               "%s: a write handle and two read handles open", in.path.c_str())) {
        return;
    }
    unsigned char buffer[16];
    uint32_t count = 0;
    Check(!ReadOne(reader, transfer, buffer, model.readLength, &count, 100) &&
              !ReadOne(other, otherTransfer, buffer, model.readLength, &count, 100),
          "%s: a report sent before a read handle opened is not read by it", in.path.c_str());
    // Each read handle gets every report, also once the write handle has closed.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            PlatHidClose(writer);
        }
        sent[sentLength - 1] = static_cast<unsigned char>(0x30 + round);
        vmbox::BoxSendInput(in.box, sent, sentLength);
        bool first = ReadOne(reader, transfer, buffer, model.readLength, &count, 2000) &&
                     buffer[model.readLength - 1] == 0x30 + round;
        bool second = ReadOne(other, otherTransfer, buffer, model.readLength, &count, 2000) &&
                      buffer[model.readLength - 1] == 0x30 + round;
        Check(first && second, "%s: both read handles read the report (%s)", in.path.c_str(),
              round == 0 ? "write handle open" : "write handle closed");
    }
    PlatDestroyTransfer(transfer);
    PlatDestroyTransfer(otherTransfer);
    PlatHidClose(reader);
    PlatHidClose(other);
}

void CheckWrites(const Interface& in) {
    const BoxModel& model = *in.box->model;
    PlatDevice device = PlatHidOpen(in.path.c_str(), true);
    PlatTransfer* transfer = PlatCreateTransfer();
    if (!Check(device != nullptr && transfer != nullptr, "%s: opened for writing",
               in.path.c_str())) {
        return;
    }
    unsigned char report[16] = {in.collection == 2 ? static_cast<unsigned char>(2)
                                                   : model.reportId};
    for (uint32_t i = 1; i < model.writeLength; ++i) {
        report[i] = static_cast<unsigned char>(0xA0 + i);
    }
    int before = in.box->outputCount.load();
    uint32_t count = 0;
    int started = PlatStartWrite(device, transfer, report, model.writeLength, &count);
    PlatHandle handle = PlatTransferEvent(transfer);
    bool finished = started == PLAT_IO_PENDING && PlatWaitAny(&handle, 1, 2000) == 0 &&
                    PlatFinishTransfer(device, transfer, &count);
    bool arrived = vmbox::BoxWaitOutputs(in.box, before + 1, 2000);
    vmbox::OutputReport out{};
    vmbox::BoxOutput(in.box, before, &out);
    Check(finished && count == model.writeLength && arrived && out.size == model.writeLength &&
              std::memcmp(out.bytes, report, out.size) == 0,
          "%s (%s): a %u-byte write reaches the box as %s (box got %u bytes: %s)", in.path.c_str(),
          model.name, model.writeLength, Hex(report, model.writeLength).c_str(), out.size,
          Hex(out.bytes, out.size).c_str());
    started = PlatStartWrite(device, transfer, report, model.writeLength + 1, &count);
    Check(started == PLAT_IO_ERROR && PlatGetLastError() == PLAT_ERROR_INVALID_PARAMETER,
          "%s: a write of another length than the output report is refused (87)", in.path.c_str());
    PlatDestroyTransfer(transfer);
    PlatHidClose(device);
}

void CheckCancel(const Interface& in) {
    PlatDevice device = PlatHidOpen(in.path.c_str(), false);
    PlatTransfer* transfer = PlatCreateTransfer();
    unsigned char buffer[16];
    uint32_t count = 0;
    int started = PlatStartRead(device, transfer, buffer, in.box->model->readLength, &count);
    double t0 = vmcheck::NowMs();
    std::thread other([&] {
        usleep(50000);
        PlatCancelTransfers(device, transfer);
    });
    PlatHandle handle = PlatTransferEvent(transfer);
    int woken = PlatWaitAny(&handle, 1, 5000);
    double waited = vmcheck::NowMs() - t0;
    other.join();
    bool finished = PlatFinishTransfer(device, transfer, &count);
    Check(started == PLAT_IO_PENDING && woken == 0 && waited >= 40 && !finished &&
              PlatGetLastError() == PLAT_ERROR_OPERATION_ABORTED,
          "%s: a cancel from another thread ends the pending read after %.0f ms (995)",
          in.path.c_str(), waited);
    PlatDestroyTransfer(transfer);
    PlatHidClose(device);
}

// Both collections of one node: each interface sees only its own reports.
void CheckCollectionsKeepTheirReports(const Interface& first, const Interface& second) {
    PlatDevice a = PlatHidOpen(first.path.c_str(), false);
    PlatDevice b = PlatHidOpen(second.path.c_str(), false);
    PlatTransfer* ta = PlatCreateTransfer();
    PlatTransfer* tb = PlatCreateTransfer();
    vmbox::BoxWaitOpen(first.box, 2000);
    unsigned char forSecond[9] = {2, 0x22, 0x22};
    unsigned char forFirst[9] = {1, 0x11, 0x11};
    vmbox::BoxSendInput(first.box, forSecond, sizeof(forSecond));
    vmbox::BoxSendInput(first.box, forFirst, sizeof(forFirst));
    unsigned char ba[16] = {};
    unsigned char bb[16] = {};
    uint32_t ca = 0;
    uint32_t cb = 0;
    bool okA = ReadOne(a, ta, ba, 9, &ca, 2000);
    bool okB = ReadOne(b, tb, bb, 9, &cb, 2000);
    Check(okA && ca == 9 && ba[0] == 1 && ba[1] == 0x11 && okB && cb == 9 && bb[0] == 2 &&
              bb[1] == 0x22,
          "two collections of one node: %s gets report 1 (%s), %s gets report 2 (%s)",
          first.path.c_str(), Hex(ba, ca).c_str(), second.path.c_str(), Hex(bb, cb).c_str());
    PlatDestroyTransfer(ta);
    PlatDestroyTransfer(tb);
    PlatHidClose(a);
    PlatHidClose(b);
}

void CheckAccessDenied(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        g_trace.clear();
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        PlatDevice device = PlatHidOpen(path.c_str(), true);
        std::string node = path.substr(0, path.find('#'));
        bool traced = g_trace.size() == 1 && g_trace[0].find(node) != std::string::npos &&
                      g_trace[0].find("errno 13") != std::string::npos;
        PlatDevice again = PlatHidOpen(path.c_str(), true);
        bool once = g_trace.size() == 1;
        bool listed = !Enumerate().empty();  // sysfs stays readable: discovery goes on
        _exit(device == nullptr && again == nullptr && traced && once && listed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "a user without access to %s gets one trace line naming the node and errno 13, "
          "and enumeration goes on (child status %d)",
          path.c_str(), status);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_platformCalls.debugOutput = CaptureTrace;

    PlatWindow window = PlatCreateHiddenWindow("vmBackendCheck", WatchProc);
    Check(window != nullptr, "hidden window for device-change notices");
    Check(Enumerate().empty(), "no interfaces before any box exists (starts the monitor)");

    const size_t modelCount = sizeof(vmbox::kModels) / sizeof(vmbox::kModels[0]);
    static UhidBox boxes[modelCount];
    for (size_t i = 0; i < modelCount; ++i) {
        char uniq[32];
        std::snprintf(uniq, sizeof(uniq), "vmbox-%zu", i);
        bool made = vmbox::BoxCreate(&boxes[i], vmbox::kModels[i], uniq);
        Check(made, "virtual box %s (%04X:%04X) created as %s", vmbox::kModels[i].name,
              vmbox::kModels[i].vendorId, vmbox::kModels[i].productId, BoxNode(boxes[i]).c_str());
    }
    Check(PumpUntil([] { return g_deviceChanges.load() > 0; }, 2000),
          "hot-plug: adding boxes posts WM_DEVICECHANGE to the hidden window (%d so far)",
          g_deviceChanges.load());

    // Enumeration: by minor, one interface per top-level collection.
    std::vector<std::string> paths = Enumerate();
    std::vector<Interface> interfaces;
    for (const std::string& path : paths) {
        Info("interface %s", path.c_str());
        std::string node = path.substr(0, path.find('#'));
        int collection = path.find("#col") == std::string::npos
                             ? 0
                             : std::atoi(path.c_str() + path.find("#col") + 4);
        for (UhidBox& box : boxes) {
            if (BoxNode(box) == node) {
                interfaces.push_back({path, &box, collection});
            }
        }
    }
    Check(interfaces.size() == modelCount + 1 && paths.size() == interfaces.size(),
          "enumeration lists %zu interfaces for %zu boxes (one box has two collections)",
          paths.size(), modelCount);
    Check(paths == Enumerate(), "a second enumeration gives the same order");
    bool ascending = true;
    for (size_t i = 1; i < paths.size(); ++i) {
        int a = 0;
        int b = 0;
        int ca = 0;
        int cb = 0;
        HidrawParsePath(paths[i - 1].c_str(), &a, &ca);
        HidrawParsePath(paths[i].c_str(), &b, &cb);
        ascending = ascending && (a < b || (a == b && ca < cb));
    }
    Check(ascending, "interfaces come in ascending hidraw minor order");

    for (const Interface& in : interfaces) {
        const BoxModel& model = *in.box->model;
        PlatDevice device = PlatHidOpen(in.path.c_str(), true);
        uint16_t vendor = 0;
        uint16_t product = 0;
        uint16_t page = 0;
        bool ids = PlatHidAttributes(device, &vendor, &product);
        bool paged = PlatHidUsagePage(device, &page);
        uint16_t expectedPage = in.collection == 2 ? 0xFFA0 : model.usagePage;
        Check(device != nullptr && ids && vendor == model.vendorId && product == model.productId &&
                  paged && page == expectedPage,
              "%s (%s): vendor %04X product %04X usage page %04X", in.path.c_str(), model.name,
              vendor, product, page);
        PlatHidClose(device);
    }
    Check(PlatHidOpen("/dev/hidraw99", true) == nullptr, "a path of no node does not open");

    for (const Interface& in : interfaces) {
        CheckReads(in);
        CheckWrites(in);
    }
    const Interface* first = nullptr;
    const Interface* second = nullptr;
    for (const Interface& in : interfaces) {
        if (in.collection == 1) {
            first = &in;
        } else if (in.collection == 2) {
            second = &in;
        }
    }
    if (Check(first != nullptr && second != nullptr,
              "the two-collection box has #col1 and #col2")) {
        CheckCollectionsKeepTheirReports(*first, *second);
    }
    CheckCancel(interfaces[0]);
    CheckReadBesideWrite(interfaces[0]);
    CheckAccessDenied(interfaces[0].path);

    // Unplug with a read outstanding and a write handle open.
    const Interface& gone = interfaces[0];
    PlatDevice reader = PlatHidOpen(gone.path.c_str(), false);
    PlatDevice writer = PlatHidOpen(gone.path.c_str(), true);
    PlatTransfer* readTransfer = PlatCreateTransfer();
    PlatTransfer* writeTransfer = PlatCreateTransfer();
    unsigned char buffer[16];
    uint32_t count = 0;
    Check(!PlatHidGone(writer) && !PlatHidGone(reader), "a plugged box's handles are not gone");
    int started = PlatStartRead(reader, readTransfer, buffer, gone.box->model->readLength, &count);
    int changesBefore = g_deviceChanges.load();
    double t0 = vmcheck::NowMs();
    vmbox::BoxDestroy(gone.box);
    PlatHandle handle = PlatTransferEvent(readTransfer);
    bool woken = started == PLAT_IO_PENDING && PlatWaitAny(&handle, 1, 3000) == 0;
    bool failed = woken && !PlatFinishTransfer(reader, readTransfer, &count) &&
                  PlatGetLastError() == PLAT_ERROR_DEVICE_NOT_CONNECTED;
    Check(failed, "unplug ends the pending read with device-not-connected (1167) after %.1f ms",
          vmcheck::NowMs() - t0);
    Check(PlatHidGone(writer) && PlatHidGone(reader), "after unplug both handles tell it is gone");
    unsigned char report[16] = {gone.box->model->reportId};
    started = PlatStartWrite(writer, writeTransfer, report, gone.box->model->writeLength, &count);
    handle = PlatTransferEvent(writeTransfer);
    bool writeFailed = started == PLAT_IO_PENDING && PlatWaitAny(&handle, 1, 1000) == 0 &&
                       !PlatFinishTransfer(writer, writeTransfer, &count) &&
                       PlatGetLastError() == PLAT_ERROR_DEVICE_NOT_CONNECTED;
    Check(writeFailed, "a write after unplug completes with device-not-connected (1167)");
    started = PlatStartRead(reader, readTransfer, buffer, gone.box->model->readLength, &count);
    handle = PlatTransferEvent(readTransfer);
    Check(started == PLAT_IO_PENDING && PlatWaitAny(&handle, 1, 1000) == 0 &&
              !PlatFinishTransfer(reader, readTransfer, &count) &&
              PlatGetLastError() == PLAT_ERROR_DEVICE_NOT_CONNECTED,
          "a read started after unplug fails through its completion, not at once");
    Check(PumpUntil([&] { return g_deviceChanges.load() > changesBefore; }, 2000),
          "hot-plug: the unplug posts WM_DEVICECHANGE");
    std::vector<std::string> after = Enumerate();
    bool stillListed = false;
    for (const std::string& path : after) {
        stillListed = stillListed || path == gone.path;
    }
    Check(!stillListed && after.size() == paths.size() - 1,
          "the unplugged box is no longer enumerated (%zu interfaces)", after.size());
    PlatDestroyTransfer(readTransfer);
    PlatDestroyTransfer(writeTransfer);
    PlatHidClose(reader);
    PlatHidClose(writer);

    for (UhidBox& box : boxes) {
        vmbox::BoxDestroy(&box);
    }
    HidrawStopHotplugMonitor();
    PlatDestroyHiddenWindow(window, "vmBackendCheck");
    return vmcheck::Summary("vm-backend");
}
