// SPDX-License-Identifier: MIT
// The whole library, linked in with the hidraw backend, against virtual boxes on the kernel's
// HID stack: each model is discovered and opened with a slot, a caller-ID call sent as input
// reports becomes event 14 with its number, a dial command reaches the box as the model's
// output reports with the model's pacing, and the unplug is event 2. Then a box of the right
// IDs on the wrong usage page is skipped, and a box with two collections gives two devices.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "tests/vm/uhid_box.h"
#include "tests/vm/vm_check.h"

using vmbox::BoxModel;
using vmbox::UhidBox;
using vmcheck::Check;
using vmcheck::Info;

namespace {

struct Event {
    uintptr_t code;
    intptr_t value;
};
std::vector<Event> g_events;  // the host window's thread only

intptr_t LINEBOX_CALL HostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        g_events.push_back({wParam, lParam});
    }
    return 0;
}

std::vector<unsigned char> g_sentFrame;  // the last command frame, from the send trace
int LINEBOX_CALL SendTrace(const unsigned char* bytes, int count) {
    g_sentFrame.assign(bytes, bytes + (count > 0 ? count : 0));
    return 0;
}

// Dispatches messages until an event with this code arrives after `from`, or the time is up.
const Event* PumpForEvent(uintptr_t code, size_t from, int timeoutMs) {
    double end = vmcheck::NowMs() + timeoutMs;
    for (;;) {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
        for (size_t i = from; i < g_events.size(); ++i) {
            if (g_events[i].code == code) {
                return &g_events[i];
            }
        }
        if (vmcheck::NowMs() > end) {
            return nullptr;
        }
        usleep(1000);
    }
}

// The values of the next `count` events of `code` after `from`, each waited for at most
// `timeoutMs`; fewer when one does not come.
std::vector<intptr_t> PumpForEvents(uintptr_t code, size_t count, size_t from, int timeoutMs) {
    std::vector<intptr_t> values;
    while (values.size() < count) {
        const Event* event = PumpForEvent(code, from, timeoutMs);
        if (event == nullptr) {
            break;
        }
        values.push_back(event->value);
        from = static_cast<size_t>(event - g_events.data()) + 1;
    }
    return values;
}

void PumpFor(int ms) {
    double end = vmcheck::NowMs() + ms;
    while (vmcheck::NowMs() < end) {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            LbDispatchMessage(&message);
        }
        usleep(1000);
    }
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof(part), i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

// Input reports of a model carrying `frame`, as hidraw delivers them (report ID first for
// numbered reports).
std::vector<std::vector<unsigned char>> InputReports(const BoxModel& model,
                                                     const std::vector<unsigned char>& frame) {
    std::vector<std::vector<unsigned char>> reports;
    size_t at = 0;
    int index = 0;
    while (at < frame.size()) {
        std::vector<unsigned char> r;
        size_t left = frame.size() - at;
        switch (model.opensAs) {
            case 1:
            case 2: {  // length (key 2: header with the length in its low bits), 7 bytes
                size_t k = left < 7 ? left : 7;
                if (model.opensAs == 2) {
                    r.push_back(model.reportId);
                }
                r.push_back(static_cast<unsigned char>(k));
                r.insert(r.end(), frame.begin() + at, frame.begin() + at + k);
                r.resize(model.opensAs == 2 ? 9 : 8, 0);
                at += k;
                break;
            }
            case 3: {  // three bytes; bit 0 of the third travels in bit 7 of the first
                unsigned char b[3] = {0, 0, 0};
                for (int i = 0; i < 3 && at < frame.size(); ++i) {
                    b[i] = frame[at++];
                }
                r = {static_cast<unsigned char>((b[2] & 1) << 7), b[0], b[1],
                     static_cast<unsigned char>((b[2] & 0xFE) | (index & 1))};
                break;
            }
            case 4: {  // eight bytes, padded with 0xFF
                size_t k = left < 8 ? left : 8;
                r.push_back(model.reportId);
                r.insert(r.end(), frame.begin() + at, frame.begin() + at + k);
                r.resize(9, 0xFF);
                at += k;
                break;
            }
        }
        reports.push_back(r);
        ++index;
    }
    return reports;
}

// The bytes a model's output reports carry, joined; `layoutOk` tells whether every report
// had the model's size and lead bytes.
std::vector<unsigned char> JoinOutputs(const BoxModel& model, UhidBox* box, int first, int count,
                                       size_t frameLength, bool* layoutOk) {
    std::vector<unsigned char> joined;
    *layoutOk = true;
    for (int i = first; i < first + count; ++i) {
        vmbox::OutputReport out{};
        vmbox::BoxOutput(box, i, &out);
        *layoutOk = *layoutOk && out.size == model.writeLength && out.bytes[0] == model.reportId;
        if (model.opensAs == 3) {
            *layoutOk = *layoutOk && out.bytes[1] == 0x80;
            for (int j = 2; j < 5 && joined.size() < frameLength; ++j) {
                joined.push_back(out.bytes[j]);
            }
        } else {
            unsigned k = out.bytes[1];
            *layoutOk = *layoutOk && k >= 1 && k + 2 <= out.size;
            for (unsigned j = 0; j < k && j + 2 < out.size; ++j) {
                joined.push_back(out.bytes[2 + j]);
            }
        }
    }
    return joined;
}

// The least gap the model keeps before report i (from 1) of a write: the even-numbered
// reports follow a longer pause on keys 1 and 2.
double LeastGapMs(const BoxModel& model, int i) {
    bool second = i % 2 == 1;  // the 2nd, 4th... report of the write
    switch (model.opensAs) {
        case 1:
            return second ? 15.0 : 0.0;
        case 2:
            return second ? 25.0 : 10.0;  // busy wait; one acknowledgement poll of 10 ms
        case 3:
            return 32.0;
        case 4:
            return 15.0;
    }
    return 0.0;
}

// Pacing seen from the box, as lower bounds. An emulated machine on a busy host delivers a
// report now and then a few milliseconds late, which shortens the gap after it, so each
// kind of gap is judged by its median, less one millisecond of tick rounding.
bool PacedAsRequired(const BoxModel& model, const std::vector<double>& gaps) {
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<double> these;
        double least = 0;
        for (size_t i = 0; i < gaps.size(); ++i) {
            if (static_cast<int>((i + 1) % 2) == kind) {
                these.push_back(gaps[i]);
                least = LeastGapMs(model, static_cast<int>(i + 1));
            }
        }
        if (these.empty()) {
            continue;
        }
        std::sort(these.begin(), these.end());
        if (these[these.size() / 2] < least - 1.0) {
            return false;
        }
    }
    return true;
}

const std::vector<unsigned char> kCallerIdFrame = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19,
                                                   0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55};
const char kCallerNumber[] = "1225143013800555";
// The longest dial string: 48 digits 1..9 over and over.
const int kDialDigits = 48;
std::vector<unsigned char> DialFrame() {
    std::vector<unsigned char> frame = {0xFF, kDialDigits + 2, 0x11, 0x64};
    for (int i = 0; i < kDialDigits; ++i) {
        frame.push_back(static_cast<unsigned char>(1 + i % 9));
    }
    return frame;
}
const std::vector<unsigned char> kDialFrame = DialFrame();

void CheckModel(const BoxModel& model, int serial) {
    UhidBox box;
    char uniq[32];
    std::snprintf(uniq, sizeof(uniq), "lib-%d", serial);
    size_t mark = g_events.size();
    bool made = vmbox::BoxCreate(&box, model, uniq);
    if (!Check(made, "%s: virtual box plugged in as %s", model.name, vmbox::BoxNode(box).c_str())) {
        return;
    }
    const Event* attached = PumpForEvent(LB_EVT_DEVICE_INSERTED, mark, 3000);
    int slot = attached != nullptr ? static_cast<int>(attached->value) : 0;
    Check(attached != nullptr && slot >= 1 && slot <= 128,
          "%s: discovered and opened, event 1 with slot %d", model.name, slot);
    Check(vmbox::BoxWaitOpen(&box, 2000), "%s: the library holds the node open", model.name);

    // An incoming call.
    mark = g_events.size();
    for (const auto& report : InputReports(model, kCallerIdFrame)) {
        vmbox::BoxSendInput(&box, report.data(), report.size());
        usleep(3000);
    }
    const Event* call = PumpForEvent(LB_EVT_INCOMING_CALL, mark, 2000);
    unsigned char number[128] = {};
    int length = call != nullptr ? ReadCallId(number) : 0;
    Check(call != nullptr && call->value == static_cast<intptr_t>(std::strlen(kCallerNumber)) &&
              length == call->value &&
              std::memcmp(number, kCallerNumber, std::strlen(kCallerNumber)) == 0,
          "%s: caller-ID reports give event 14 (lParam %ld) and ReadCallId \"%s\"", model.name,
          call != nullptr ? static_cast<long>(call->value) : -1L,
          std::string(reinterpret_cast<char*>(number), length > 0 ? length : 0).c_str());

    // A dial command to the first (only) device.
    int before = box.outputCount.load();
    g_sentFrame.clear();
    unsigned char digits[kDialDigits + 1] = {};
    for (int i = 0; i < kDialDigits; ++i) {
        digits[i] = static_cast<unsigned char>('1' + i % 9);
    }
    int sent = SendCmd(14, kDialDigits, digits);
    Check(sent == 1 && g_sentFrame == kDialFrame, "%s: SendCmd dial \"%s\" sent frame %s",
          model.name, reinterpret_cast<char*>(digits), Hex(g_sentFrame).c_str());
    size_t perReport = model.opensAs == 3 ? 3 : model.opensAs == 1 ? 7 : 6;
    int reports = static_cast<int>((kDialFrame.size() + perReport - 1) / perReport);
    bool arrived = vmbox::BoxWaitOutputs(&box, before + reports, 5000);
    PumpFor(50);
    int got = box.outputCount.load() - before;
    bool layoutOk = false;
    std::vector<unsigned char> joined =
        JoinOutputs(model, &box, before, got, kDialFrame.size(), &layoutOk);
    Check(arrived && got == reports && layoutOk && joined == kDialFrame,
          "%s: the box received %d output reports of %u bytes carrying %s", model.name, got,
          model.writeLength, Hex(joined).c_str());
    std::vector<double> gapList;
    std::string gaps;
    for (int i = 1; i < got; ++i) {
        vmbox::OutputReport a{};
        vmbox::OutputReport b{};
        vmbox::BoxOutput(&box, before + i - 1, &a);
        vmbox::BoxOutput(&box, before + i, &b);
        double gap = b.atMs - a.atMs;
        char text[32];
        std::snprintf(text, sizeof(text), "%s%.1f", i > 1 ? " " : "", gap);
        gaps += text;
        gapList.push_back(gap);
    }
    Check(PacedAsRequired(model, gapList), "%s: reports paced as the model requires (gaps %s ms)",
          model.name, gaps.c_str());

    // Unplug.
    mark = g_events.size();
    vmbox::BoxDestroy(&box);
    const Event* removed = PumpForEvent(LB_EVT_DEVICE_REMOVED, mark, 3000);
    Check(removed != nullptr && removed->value == slot, "%s: unplug gives event 2 with slot %ld",
          model.name, removed != nullptr ? static_cast<long>(removed->value) : -1L);
}

const BoxModel* ModelNamed(const char* name) {
    for (const BoxModel& model : vmbox::kModels) {
        if (std::strcmp(model.name, name) == 0) {
            return &model;
        }
    }
    return nullptr;
}

void CheckSkipsAndCollections() {
    UhidBox wrong;
    UhidBox two;
    size_t mark = g_events.size();
    bool made = vmbox::BoxCreate(&wrong, *ModelNamed("key4-wrong-page"), "lib-wrong") &&
                vmbox::BoxCreate(&two, *ModelNamed("key1-two-collections"), "lib-two");
    Check(made,
          "boxes plugged in: key-4 IDs on usage page FF00 (%s), key-1 IDs with two "
          "collections (%s)",
          vmbox::BoxNode(wrong).c_str(), vmbox::BoxNode(two).c_str());
    PumpForEvent(LB_EVT_DEVICE_INSERTED, mark, 3000);
    PumpFor(400);  // past the second detection of the pair, which would open a late one
    std::vector<intptr_t> slots;
    for (size_t i = mark; i < g_events.size(); ++i) {
        if (g_events[i].code == LB_EVT_DEVICE_INSERTED) {
            slots.push_back(g_events[i].value);
        }
    }
    Check(slots.size() == 2 && slots[0] != slots[1],
          "two collections give two devices with their own slots, the wrong usage page none "
          "(%zu attach events)",
          slots.size());
    Check(wrong.opens.load() == 0, "the box on the wrong usage page is not held open");

    std::ifstream store(std::string(getenv("XDG_RUNTIME_DIR")) + "/Kivora.slots");
    std::stringstream text;
    text << store.rdbuf();
    std::string node = vmbox::BoxNode(two);
    Check(text.str().find(node + "#col1") != std::string::npos &&
              text.str().find(node + "#col2") != std::string::npos,
          "the slot store in the runtime folder names %s#col1 and #col2", node.c_str());

    mark = g_events.size();
    vmbox::BoxDestroy(&two);
    vmbox::BoxDestroy(&wrong);
    int removed = static_cast<int>(PumpForEvents(LB_EVT_DEVICE_REMOVED, 2, mark, 3000).size());
    Check(removed == 2, "unplugging the two-collection box gives event 2 twice (%d)", removed);
}

// Boxes present before the library starts are opened by its first detection, in
// enumeration order, with slots from the (empty) store in that order.
void CheckPresentAtStart(LbWindow host) {
    UhidBox first;
    UhidBox second;
    bool made = vmbox::BoxCreate(&first, *ModelNamed("key4"), "lib-early-1") &&
                vmbox::BoxCreate(&second, *ModelNamed("key1"), "lib-early-2");
    Check(made, "two boxes plugged in before the library starts (%s, %s)",
          vmbox::BoxNode(first).c_str(), vmbox::BoxNode(second).c_str());
    size_t mark = g_events.size();
    Check(InitQKUsb(0, host) == 1, "InitQKUsb with the host window");
    std::vector<intptr_t> slots = PumpForEvents(LB_EVT_DEVICE_INSERTED, 2, mark, 3000);
    Check(slots.size() == 2 && slots[0] == 1 && slots[1] == 2,
          "the first detection opens both, in enumeration order, as slots 1 and 2 (%s)",
          slots.size() == 2 ? (std::to_string(slots[0]) + ", " + std::to_string(slots[1])).c_str()
                            : "not both");
    mark = g_events.size();
    vmbox::BoxDestroy(&first);
    vmbox::BoxDestroy(&second);
    int removed = static_cast<int>(PumpForEvents(LB_EVT_DEVICE_REMOVED, 2, mark, 3000).size());
    Check(removed == 2, "both unplugged: event 2 twice (%d)", removed);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    LbWindow host = LbCreateWindow(HostProc, nullptr);
    Check(host != nullptr, "host window");
    SetTraceLogCallback(nullptr, SendTrace);
    CheckPresentAtStart(host);

    int serial = 0;
    for (const BoxModel& model : vmbox::kModels) {
        if (model.opensAs != 0 && std::strstr(model.name, "collections") == nullptr) {
            CheckModel(model, serial++);
        }
    }
    CheckSkipsAndCollections();

    EndQKUsb();
    LbDestroyWindow(host);
    return vmcheck::Summary("vm-library");
}
