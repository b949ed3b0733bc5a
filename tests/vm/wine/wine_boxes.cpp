// SPDX-License-Identifier: MIT
// The box side of the Wine end-to-end run, a static Linux program in the VM beside Wine. It
// plugs in a box of each of the four models and a key-4 layout on the wrong usage page (which
// the library must leave alone), then plays the boxes while the Windows host program drives
// the library (key-2 boxes acknowledge every output report by themselves):
//   - the first output report a box receives is answered with an incoming call (caller-ID
//     frame) in the model's input reports;
//   - the key-1 box unplugs itself 300 ms after its second output report, and is plugged in
//     again (same device, same path) two seconds later;
//   - the dial frame (FF 0C 11 ...: "1234567890") must arrive in reports paced as the model
//     needs, judged on the box's own clock by the distances between the reports' arrivals.
// Every output report must have the model's size and report ID. Ends on SIGTERM, or after
// two minutes, with the number of failed checks as its status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vm/box_descriptors.h"
#include "tests/vm/uhid_box.h"
#include "tests/vm/vm_check.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
    g_stop = 1;
}

const std::vector<unsigned char> kCallerIdFrame = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19,
                                                   0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55};

// The frame in input reports as hidraw takes them (report ID first for numbered reports).
std::vector<std::vector<unsigned char>> InputReports(const vmbox::BoxModel& model,
                                                     const std::vector<unsigned char>& frame) {
    std::vector<std::vector<unsigned char>> reports;
    for (size_t at = 0; at < frame.size();) {
        std::vector<unsigned char> report;
        size_t left = frame.size() - at;
        switch (model.opensAs) {
            case 1:
            case 2: {  // length (key 2: in the header's low bits), then up to 7 bytes
                size_t k = left < 7 ? left : 7;
                if (model.opensAs == 2) {
                    report.push_back(model.reportId);
                }
                report.push_back(static_cast<unsigned char>(k));
                report.insert(report.end(), frame.begin() + at, frame.begin() + at + k);
                report.resize(model.opensAs == 2 ? 9 : 8, 0);
                at += k;
                break;
            }
            case 3: {  // three bytes; bit 0 of the third travels in bit 7 of the first,
                       // and its place carries the report's alternating index bit
                unsigned char b[3] = {0, 0, 0};
                for (int i = 0; i < 3 && at < frame.size(); ++i) {
                    b[i] = frame[at++];
                }
                unsigned char index = static_cast<unsigned char>(reports.size() & 1);
                report = {static_cast<unsigned char>((b[2] & 1) << 7), b[0], b[1],
                          static_cast<unsigned char>((b[2] & 0xFE) | index)};
                break;
            }
            default: {  // key 4: report ID, up to 8 bytes padded with 0xFF
                size_t k = left < 8 ? left : 8;
                report.push_back(model.reportId);
                report.insert(report.end(), frame.begin() + at, frame.begin() + at + k);
                report.resize(9, 0xFF);
                at += k;
                break;
            }
        }
        reports.push_back(report);
    }
    return reports;
}

const vmbox::BoxModel* Model(const char* name) {
    for (const vmbox::BoxModel& model : vmbox::kModels) {
        if (std::string(model.name) == name) {
            return &model;
        }
    }
    return nullptr;
}

// The dial frame of 14 bytes in each model's reports, and the least distance before each
// report of it (0: none): keys 1 and 2 pause before every second report, key 3 keeps 32 ms
// between reports and key 4 15 ms within a frame.
struct DialPacing {
    int reports;
    double minimumMs[5];
};
const DialPacing kDialPacing[4] = {
    {2, {0, 15}},
    {3, {0, 25, 0}},
    {5, {0, 32, 32, 32, 32}},
    {3, {0, 15, 15}},
};
// Wine's write path delays each report by a few milliseconds on its way here; with the guest
// kernel polling when idle, that delay varies by under a millisecond from report to report.
// The span from the dial's first report to its last carries the delays of those two only, so
// it is judged to that spread. On a busy machine one report can be held up longer, which
// shortens the gap after it as much as it lengthens the one before: each gap is judged with
// room for that.
constexpr double kArrivalSpreadMs = 2.0;
constexpr double kLateArrivalMs = 12.0;

bool StartsDial(const vmbox::OutputReport& out) {
    return out.size >= 5 && out.bytes[2] == 0xFF && out.bytes[3] == 0x0C && out.bytes[4] == 0x11;
}

struct PlayedBox {
    vmbox::UhidBox box;
    bool plugged = false;
    bool called = false;
    int checkedOutputs = 0;
    double unplugAt = 0;
    double replugAt = 0;
    bool replugged = false;
    bool quickReplugged = false;
    int dialAt = -1;  // output index of the dial's first report
    bool dialJudged = false;
};

// Judges the distances between the arrivals of the dial's reports.
void JudgeDial(PlayedBox* played) {
    const vmbox::BoxModel& model = *played->box.model;
    const DialPacing& pacing = kDialPacing[model.opensAs - 1];
    std::string gaps;
    std::string minimums;
    bool kept = true;
    vmbox::OutputReport earlier{};
    vmbox::BoxOutput(&played->box, played->dialAt, &earlier);
    const double firstAtMs = earlier.atMs;
    double leastSpanMs = 0;
    for (int i = 1; i < pacing.reports; ++i) {
        vmbox::OutputReport later{};
        vmbox::BoxOutput(&played->box, played->dialAt + i, &later);
        double gap = later.atMs - earlier.atMs;
        char text[32];
        std::snprintf(text, sizeof(text), "%s%.1f", i > 1 ? ", " : "", gap);
        gaps += text;
        std::snprintf(text, sizeof(text), "%s%.0f", i > 1 ? ", " : "", pacing.minimumMs[i]);
        minimums += text;
        kept = kept && gap >= pacing.minimumMs[i] - kLateArrivalMs;
        leastSpanMs += pacing.minimumMs[i];
        earlier = later;
    }
    double spanMs = earlier.atMs - firstAtMs;
    kept = kept && spanMs >= leastSpanMs - kArrivalSpreadMs;
    vmcheck::Check(
        kept,
        "boxes: %s dial report starts %s ms apart (at least %s), %.1f ms in all (at least %.0f)",
        model.name, gaps.c_str(), minimums.c_str(), spanMs, leastSpanMs);
    played->dialJudged = true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    const char* ready = argc > 1 ? argv[1] : "/run/boxes.ready";
    const char* names[] = {"key1", "key2", "key3", "key4", "key4-wrong-page"};
    constexpr int kBoxes = 5;
    constexpr int kPlayed = 4;  // the last one must stay untouched
    PlayedBox boxes[kBoxes];
    for (int i = 0; i < kBoxes; ++i) {
        char uniq[32];
        std::snprintf(uniq, sizeof(uniq), "wine-%d", i);
        boxes[i].plugged = vmbox::BoxCreate(&boxes[i].box, *Model(names[i]), uniq);
        vmcheck::Check(boxes[i].plugged, "boxes: %s plugged in as %s", names[i],
                       vmbox::BoxNode(boxes[i].box).c_str());
    }
    if (FILE* file = std::fopen(ready, "w")) {
        std::fclose(file);
    }
    // The boxes play until the guest stops them once the host program has ended; Wine alone
    // can take minutes to start on a busy two-core machine. The guest's own time limit bounds
    // this one.
    double end = vmcheck::NowMs() + 900000;
    while (!g_stop && vmcheck::NowMs() < end) {
        usleep(5000);
        for (int i = 0; i < kPlayed; ++i) {
            PlayedBox& played = boxes[i];
            if (played.replugAt != 0 && vmcheck::NowMs() >= played.replugAt) {
                played.replugAt = 0;
                played.replugged = true;
                played.checkedOutputs = 0;
                char uniq[32];
                std::snprintf(uniq, sizeof(uniq), "wine-%d", i);
                played.plugged = vmbox::BoxCreate(&played.box, *Model(names[i]), uniq);
                vmcheck::Check(played.plugged, "boxes: %s plugged in again", names[i]);
            }
            if (!played.plugged) {
                continue;
            }
            const vmbox::BoxModel& model = *played.box.model;
            int outputs = played.box.outputCount.load();
            for (; played.checkedOutputs < outputs; ++played.checkedOutputs) {
                vmbox::OutputReport out{};
                vmbox::BoxOutput(&played.box, played.checkedOutputs, &out);
                vmcheck::Check(out.size == model.writeLength && out.bytes[0] == model.reportId,
                               "boxes: %s output report %d: %u bytes, first %02X %02X %02X %02X",
                               model.name, played.checkedOutputs + 1, out.size, out.bytes[0],
                               out.bytes[1], out.bytes[2], out.bytes[3]);
                if (played.dialAt < 0 && StartsDial(out)) {
                    played.dialAt = played.checkedOutputs;
                }
            }
            if (played.dialAt >= 0 && !played.dialJudged &&
                outputs >= played.dialAt + kDialPacing[model.opensAs - 1].reports) {
                JudgeDial(&played);
            }
            if (outputs >= 1 && !played.called) {
                played.called = true;
                usleep(100000);
                for (const auto& report : InputReports(model, kCallerIdFrame)) {
                    vmbox::BoxSendInput(&played.box, report.data(), report.size());
                    usleep(5000);
                }
                vmcheck::Info("boxes: %s sent the incoming call", model.name);
            }
            if (model.opensAs == 1 && outputs >= 2 && played.unplugAt == 0 && !played.replugged) {
                played.unplugAt = vmcheck::NowMs() + 300;
            }
            // Once its dial is in, the key-1 box is pulled and put back at once: the library may
            // look only after it is back, and must still see that its old handle is dead.
            if (model.opensAs == 1 && played.dialJudged && !played.quickReplugged) {
                played.quickReplugged = true;
                vmbox::BoxDestroy(&played.box);
                played.plugged = false;
                played.replugAt = vmcheck::NowMs() + 50;
                vmcheck::Info("boxes: %s unplugged, to be plugged in again at once", model.name);
                continue;
            }
            if (played.unplugAt != 0 && vmcheck::NowMs() >= played.unplugAt) {
                vmbox::BoxDestroy(&played.box);
                played.plugged = false;
                played.unplugAt = 0;
                played.replugAt = vmcheck::NowMs() + 2000;
                vmcheck::Info("boxes: %s unplugged", model.name);
            }
        }
    }
    for (int i = 0; i < kPlayed; ++i) {
        vmcheck::Check(boxes[i].dialJudged, "boxes: %s received the whole dial", names[i]);
    }
    vmcheck::Check(boxes[kBoxes - 1].box.outputCount.load() == 0,
                   "boxes: nothing was written to the box on the wrong usage page");
    for (PlayedBox& played : boxes) {
        if (played.plugged) {
            vmbox::BoxDestroy(&played.box);
        }
    }
    return vmcheck::Summary("wine_boxes");
}
