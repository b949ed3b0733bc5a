// SPDX-License-Identifier: MIT
// The simulated session: a box is plugged and a telephone session is played on it, told as it
// goes. Under --stay the box stays plugged afterwards, for the user's commands.
#include <unistd.h>

#include <ctime>

#include "tools/monitor/monitor.h"

namespace {

constexpr int kModel = 1;
constexpr size_t kModel1BytesPerReport = 7;

unsigned char Bcd(int value) {
    return static_cast<unsigned char>(((value / 10) << 4) | (value % 10));
}

constexpr int kEventWaitMs = 3000;

// Feeds one frame as the box sends it, split into the model's input reports, and waits until
// the host has printed its event: the next narration line then follows it.
void Feed(int box, std::vector<unsigned char> frame) {
    int before = EventsPrinted();
    g_calls.simFeedBytes(box, frame.data(), static_cast<int>(frame.size()), 0);
    g_calls.simWaitInputTaken(box, 2000);
    WaitForEventsPrinted(before + 1, kEventWaitMs);
}

}  // namespace

void ShowBoxReports(int box, size_t frameLength) {
    int expected =
        static_cast<int>((frameLength + kModel1BytesPerReport - 1) / kModel1BytesPerReport);
    g_calls.simWaitOutput(box, expected, 2000);
    LbSimOutputReport reports[16];
    int n = g_calls.simTakeOutput(box, reports, 16);
    for (int i = 0; i < n; ++i) {
        size_t length = reports[i].length;
        if (length > static_cast<size_t>(LB_SIM_MAX_REPORT)) {
            length = LB_SIM_MAX_REPORT;
        }
        Note("box received report: " + HexBytes(reports[i].data, length));
    }
}

void PlaySession(LbWindow window) {
    if (!WaitForPageBeforeSession()) {
        g_calls.postMessage(window, kMsgSessionDone, 0, 0);
        return;
    }
    Note(g_options.forceSim ? "plugging a simulated box (model 1)"
                            : "no real box found: plugging a simulated box (model 1)");
    int box = g_calls.simPlugBox(kModel);
    if (box <= 0) {
        Error("could not plug a simulated box");
        g_calls.postMessage(window, kMsgSessionDone, 0, 0);
        return;
    }
    g_simBox = box;
    int before = EventsPrinted();
    g_calls.simWaitReading(box, 3000);
    WaitForEventsPrinted(before + 1, kEventWaitMs);  // event 1

    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    auto month = static_cast<unsigned char>(local.tm_mon + 1);
    auto day = static_cast<unsigned char>(local.tm_mday);
    auto hour = static_cast<unsigned char>(local.tm_hour);
    auto minute = static_cast<unsigned char>(local.tm_min);

    Note("the line rings");
    Feed(box, {0xFF, 0x01, 0xE5});
    usleep(400 * 1000);
    Feed(box, {0xFF, 0x01, 0xE5});
    Note("caller ID arrives: 13800555");
    Feed(box, {0xFF, 0x0B, 0xD1, 0x00, Bcd(16), month, day, hour, minute, 0x13, 0x80, 0x05, 0x55});
    usleep(300 * 1000);
    Note("the handset is lifted");
    Feed(box, {0xFF, 0x01, 0xE7});
    Note("the caller keys 4 2 #");
    Feed(box, {0xFF, 0x02, 0xD8, 0x04});
    Feed(box, {0xFF, 0x02, 0xD8, 0x02});
    Feed(box, {0xFF, 0x02, 0xD8, 0x0B});
    usleep(300 * 1000);
    Note("the handset is put down");
    Feed(box, {0xFF, 0x01, 0xE8});

    Note("the host dials 10086 (SendCmd index 14)");
    RunCommand("dial 10086");
    Feed(box, {0xFF, 0x01, 0xD3});

    Note("the box uploads its call records");
    // Time stamps are plain values (09:15); the numbers packed digits, high nibble first.
    Feed(box, {0xFF, 0x0B, 0xD4, 0x00, Bcd(16), month, day, 9, 15, 0x13, 0x91, 0x23, 0x45});
    Feed(box, {0xFF, 0x0B, 0xD5, 0x00, Bcd(16), month, day, 10, 2, 0x02, 0x18, 0x88, 0x77});
    // A dialled number: 10086, closed by an F nibble, in a frame of length byte 16.
    Feed(box, {0xFF, 0x10, 0xD6, month, day, 11, 30, 0x10, 0x08, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0});
    Feed(box, {0xFF, 0x01, 0xD7});
    usleep(300 * 1000);

    if (g_options.stay) {
        Note(
            "the session is over; the box stays plugged. Commands: send, dial, feed, unplug, "
            "plug, help, quit");
    } else {
        Note("the box is unplugged");
        g_simBox = 0;
        int present = EventsPrinted();
        g_calls.simUnplug(box);
        WaitForEventsPrinted(present + 1, kEventWaitMs);  // event 2
    }
    g_calls.postMessage(window, kMsgSessionDone, 0, 0);
}
