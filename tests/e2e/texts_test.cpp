// SPDX-License-Identifier: MIT
// Number texts on their way to the host: a host that reads the text in its handler of an event
// gets that event's text, also when the box sends a burst of frames; a host that never reads
// still gets every event in order; a box without a slot number still has its frames decoded.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/receive_callback.h"
#include "platform/platform.h"
#include "tests/e2e/host_session.h"
#include "transport/transport_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool BearsText(uintptr_t code) {
    return code == LB_EVT_INCOMING_CALL || code == LB_EVT_MISSED_CALL_UPLOAD ||
           code == LB_EVT_ANSWERED_CALL_UPLOAD || code == LB_EVT_DIALLED_NUMBER_UPLOAD ||
           code == LB_EVT_MANUFACTURER_CODE || code == LB_EVT_SERIAL_NUMBER;
}

struct SeenEvent {
    uintptr_t code;
    intptr_t value;
    std::string text;   // what ReadCallId gave in the handler
    bool sameOnReread;  // a second read in the same handler gave the same text
};

// A host window of its own: with readTexts it reads the text of every text-bearing event
// twice in its handler, a little apart; without, it never reads one.
struct TextHost {
    bool readTexts = true;
    std::vector<SeenEvent> events;
};

TextHost g_textHost;
// Where the host window on another thread records its events.
std::function<void(const SeenEvent&)> g_otherThreadEvents;

std::string ReadText() {
    unsigned char text[129] = {};
    int length = ReadCallId(text);
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(std::clamp(length, 0, 128)));
}

intptr_t LINEBOX_CALL TextHostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message != LINEBOX_EVENT_MESSAGE) {
        return 0;
    }
    SeenEvent event{wParam, lParam, {}, true};
    if (g_textHost.readTexts && BearsText(wParam)) {
        event.text = ReadText();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        event.sameOnReread = ReadText() == event.text;
    }
    g_textHost.events.push_back(event);
    return 0;
}

// Caller ID and uploads in long form: time stamp 12 25 14 30, then eight digits.
Bytes LongForm(unsigned char type, unsigned char d1, unsigned char d2) {
    return {0xFF, 0x0B, type, 0x00, 0x10, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, d1, d2};
}
// A dialled-number upload: time stamp, then eight digits, then seven bytes never read.
Bytes Dialled(unsigned char d1, unsigned char d2) {
    Bytes frame = {0xFF, 0x10, 0xD6, 0x0C, 0x19, 0x0E, 0x1E, 0x13, 0x80, d1, d2};
    frame.insert(frame.end(), 7, 0x00);
    return frame;
}
std::string LongFormText(unsigned char d1, unsigned char d2) {
    char text[32];
    std::snprintf(text, sizeof text, "122514301380%02X%02X", d1, d2);
    return text;
}

const Bytes kRinging = {0xFF, 0x01, 0xE5};
const Bytes kUploadComplete = {0xFF, 0x01, 0xD7};
const Bytes kManufacturer = {0xFF, 0x04, 0x83, 0x12, 0x34, 0x5F};  // "12345"
const Bytes kSerial = {0xFF, 0x03, 0x84, 0xAB, 0xCD};              // "ABCD"
const Bytes kVersion = {0xFF, 0x02, 0x81, 0x23};

struct Frame {
    Bytes bytes;
    uintptr_t code;
    std::string text;  // for text-bearing events
};

struct BurstCase {
    const char* name;
    std::vector<Frame> frames;
};

const BurstCase kBursts[] = {
    {"ThreeUploads",
     {{LongForm(0xD4, 0x01, 0x11), 24, LongFormText(0x01, 0x11)},
      {LongForm(0xD5, 0x02, 0x22), 25, LongFormText(0x02, 0x22)},
      {Dialled(0x03, 0x33), 26, LongFormText(0x03, 0x33)}}},
    {"CallerIdThenUpload",
     {{LongForm(0xD1, 0x04, 0x44), 14, LongFormText(0x04, 0x44)},
      {LongForm(0xD4, 0x05, 0x55), 24, LongFormText(0x05, 0x55)}}},
    {"StatusFramesBetween",
     {{kRinging, 11, ""},
      {LongForm(0xD1, 0x06, 0x66), 14, LongFormText(0x06, 0x66)},
      {kRinging, 11, ""},
      {LongForm(0xD4, 0x07, 0x77), 24, LongFormText(0x07, 0x77)},
      {kVersion, 28, ""},
      {Dialled(0x08, 0x88), 26, LongFormText(0x08, 0x88)},
      {kUploadComplete, 27, ""}}},
    {"DeviceInformationAndCalls",
     {{kManufacturer, 35, "12345"},
      {LongForm(0xD5, 0x09, 0x99), 25, LongFormText(0x09, 0x99)},
      {kSerial, 36, "ABCD"},
      {LongForm(0xD1, 0x10, 0x01), 14, LongFormText(0x10, 0x01)}}},
};

void PrintTo(const BurstCase& c, std::ostream* out) {
    *out << c.name;
}

Bytes Joined(const std::vector<Frame>& frames) {
    Bytes bytes;
    for (const Frame& frame : frames) {
        bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
    }
    return bytes;
}

// Starts the library for a window of this thread with one box of the model.
class TextSession : public HostSession {
protected:
    void SetUp() override {
        HostSession::SetUp();
        g_textHost = {};
        window_ = LbCreateWindow(TextHostProc, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        HostSession::TearDown();
        LbDestroyWindow(window_);
    }

    void StartWithBox(int model) {
        box_ = LbSimPlugBox(model);
        ASSERT_NE(box_, 0);
        if (model == 2) {
            ASSERT_EQ(LbSimSetAckMode(box_, LB_SIM_ACK_EACH, 2), 1);
        }
        ASSERT_EQ(Start(window_), 1);
        ASSERT_TRUE(PumpUntil([] { return !g_textHost.events.empty(); }));
        ASSERT_EQ(g_textHost.events[0].code, static_cast<uintptr_t>(LB_EVT_DEVICE_INSERTED));
        ASSERT_EQ(LbSimWaitReading(box_, 5000), 1);
        PumpFor(200);  // the detections after the start
        g_textHost.events.clear();
    }

    bool PumpUntilCount(size_t count, int timeoutMs = 10000) {
        return PumpUntil([count] { return g_textHost.events.size() >= count; }, timeoutMs);
    }

    LbWindow window_ = nullptr;
    int box_ = 0;
};

class Bursts : public TextSession,
               public ::testing::WithParamInterface<std::tuple<int, BurstCase>> {};

TEST_P(Bursts, EachEventGetsItsOwnTextInTheHandler) {
    const int model = std::get<0>(GetParam());
    const BurstCase& burst = std::get<1>(GetParam());
    StartWithBox(model);

    const Bytes bytes = Joined(burst.frames);
    ASSERT_GT(LbSimFeedBytes(box_, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    ASSERT_TRUE(PumpUntilCount(burst.frames.size()));
    PumpFor(50);

    ASSERT_EQ(g_textHost.events.size(), burst.frames.size());
    for (size_t i = 0; i < burst.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Frame& frame = burst.frames[i];
        const SeenEvent& seen = g_textHost.events[i];
        EXPECT_EQ(seen.code, frame.code);
        if (BearsText(frame.code)) {
            EXPECT_EQ(seen.text, frame.text);
            EXPECT_EQ(seen.value, static_cast<intptr_t>(frame.text.size()));
            EXPECT_TRUE(seen.sameOnReread);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Bursts,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4),
                                            ::testing::ValuesIn(kBursts)),
                         [](const ::testing::TestParamInfo<std::tuple<int, BurstCase>>& info) {
                             return "Model" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A host may open the transport with a callback of its own, which gets the slot number and
// hands it to the library's ReceiveCallback: the number is resolved to the device once, and the
// texts and order are the same as with the library's own wake-up.
int LINEBOX_CALL RelayToDecoder(int slot) {
    return ReceiveCallback(slot);
}

TEST_F(TextSession, AHostCallbackCallingReceiveCallbackGetsEachText) {
    StartWithBox(1);
    ASSERT_NE(InitUsbDev(LB_DECODE_BUFFER_SIZE, window_, RelayToDecoder), nullptr);
    const BurstCase& burst = kBursts[2];
    const Bytes bytes = Joined(burst.frames);
    ASSERT_GT(LbSimFeedBytes(box_, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    ASSERT_TRUE(PumpUntilCount(burst.frames.size()));
    PumpFor(50);
    ASSERT_EQ(g_textHost.events.size(), burst.frames.size());
    for (size_t i = 0; i < burst.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(g_textHost.events[i].code, burst.frames[i].code);
        EXPECT_EQ(g_textHost.events[i].text, burst.frames[i].text);
    }
}

// Twenty uploads with ringing between them, to a host that never reads a text: every event
// arrives, in the order of the frames, well within the pump's 10 s (each text event costs one
// message round trip on the host's thread).
TEST_F(TextSession, AHostThatNeverReadsGetsEveryEventInOrder) {
    g_textHost.readTexts = false;
    StartWithBox(1);
    std::vector<Frame> frames;
    for (int i = 0; i < 20; ++i) {
        frames.push_back({LongForm(0xD4, static_cast<unsigned char>(i), 0x00), 24, ""});
        if (i % 5 == 0) {
            frames.push_back({kRinging, 11, ""});
        }
    }
    const Bytes bytes = Joined(frames);
    ASSERT_GT(LbSimFeedBytes(box_, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    ASSERT_TRUE(PumpUntilCount(frames.size()));
    PumpFor(50);
    std::vector<uintptr_t> expected;
    for (const Frame& frame : frames) {
        expected.push_back(frame.code);
    }
    std::vector<uintptr_t> seen;
    for (const SeenEvent& event : g_textHost.events) {
        seen.push_back(event.code);
    }
    EXPECT_EQ(seen, expected);
}

// Removing a box hands the host the events still on their way before its removal event.
TEST_F(TextSession, RemovalComesAfterTheBoxsLastEvents) {
    g_textHost.readTexts = false;
    StartWithBox(1);
    std::vector<Frame> frames = {{LongForm(0xD4, 0x01, 0x11), 24, ""},
                                 {LongForm(0xD5, 0x02, 0x22), 25, ""},
                                 {kUploadComplete, 27, ""}};
    const Bytes bytes = Joined(frames);
    ASSERT_GT(LbSimFeedBytes(box_, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    ASSERT_EQ(LbSimWaitInputTaken(box_, 5000), 1);
    ASSERT_EQ(LbSimUnplug(box_), 1);
    ASSERT_TRUE(PumpUntil([] {
        return !g_textHost.events.empty() &&
               g_textHost.events.back().code == static_cast<uintptr_t>(LB_EVT_DEVICE_REMOVED);
    }));
    std::vector<uintptr_t> seen;
    for (const SeenEvent& event : g_textHost.events) {
        seen.push_back(event.code);
    }
    EXPECT_EQ(seen, (std::vector<uintptr_t>{24, 25, 27, LB_EVT_DEVICE_REMOVED}));
}

// ---- A host window on another thread ------------------------------------------------------

// The library runs on the test thread, the host window on a thread of its own that reads
// each text once in its handler (or none): each read text is its event's, and every event
// arrives in order, the box's removal last although the box goes at once. A host there that never
// reads waits kOutboxReadWaitMs (50 ms) per text event at most, so the 20 s limit is far off.
class OtherThreadHost : public TextSession, public ::testing::WithParamInterface<bool> {};

TEST_P(OtherThreadHost, GetsEachTextAndEveryEventInOrder) {
    const bool readTexts = GetParam();
    box_ = LbSimPlugBox(1);
    ASSERT_NE(box_, 0);
    std::mutex lock;
    std::vector<SeenEvent> seen;
    std::atomic<LbWindow> window{nullptr};
    std::atomic<bool> stop{false};
    auto proc = +[](LbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == LINEBOX_EVENT_MESSAGE) {
            SeenEvent event{wParam, lParam, {}, true};
            if (g_textHost.readTexts && BearsText(wParam)) {
                event.text = ReadText();
            }
            g_otherThreadEvents(event);
        }
        return 0;
    };
    g_textHost.readTexts = readTexts;
    g_otherThreadEvents = [&](const SeenEvent& event) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(event);
    };
    std::thread host([&] {
        window = LbCreateWindow(proc, nullptr);
        LbMessage message;
        while (!stop.load()) {
            if (LbWaitMessage(5) == 1) {
                while (LbPeekMessage(&message) == 1) {
                    LbDispatchMessage(&message);
                }
            }
        }
        LbDestroyWindow(window.load());
    });
    while (window.load() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto count = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    };
    ASSERT_EQ(Start(window.load()), 1);
    ASSERT_TRUE(PumpUntil([&] { return count() >= 1; }));
    ASSERT_EQ(LbSimWaitReading(box_, 5000), 1);
    PumpFor(200);

    std::vector<Frame> frames;
    for (const BurstCase& burst : kBursts) {
        frames.insert(frames.end(), burst.frames.begin(), burst.frames.end());
    }
    const Bytes bytes = Joined(frames);
    ASSERT_GT(LbSimFeedBytes(box_, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    // Unplugged at once: what still waits for the host goes out ahead of the removal.
    ASSERT_EQ(LbSimWaitInputTaken(box_, 5000), 1);
    ASSERT_EQ(LbSimUnplug(box_), 1);
    bool all = PumpUntil([&] { return count() >= frames.size() + 2; }, 20000);
    PumpFor(100);
    stop = true;
    host.join();
    g_otherThreadEvents = nullptr;
    ASSERT_TRUE(all);

    ASSERT_EQ(seen.size(), frames.size() + 2);
    EXPECT_EQ(seen[0].code, static_cast<uintptr_t>(LB_EVT_DEVICE_INSERTED));
    EXPECT_EQ(seen.back().code, static_cast<uintptr_t>(LB_EVT_DEVICE_REMOVED));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(seen[i + 1].code, frames[i].code);
        if (readTexts && BearsText(frames[i].code)) {
            EXPECT_EQ(seen[i + 1].text, frames[i].text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, OtherThreadHost, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReadsEachText" : "ReadsNone";
                         });

// ---- A box without a slot number ----------------------------------------------------------

// A store of 511 values gives no new number: the first box keeps its stored slot, the second
// opens without one. Its frames are its own and reach the host all the same.
TEST_F(TextSession, ABoxWithoutASlotStillDeliversItsCalls) {
    const int first = LbSimPlugBox(1);
    ASSERT_NE(first, 0);
    PlatSlotStore store = PlatOpenSlotStore();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(PlatSlotStoreSetDword(store, BoxPath(first).c_str(), 1));
    for (int i = 0; i < 510; ++i) {
        std::string name = "/sim/stored-" + std::to_string(i);
        ASSERT_TRUE(PlatSlotStoreSetDword(store, name.c_str(), 0));
    }
    PlatCloseSlotStore(store);
    const int second = LbSimPlugBox(1);
    ASSERT_NE(second, 0);

    ASSERT_EQ(Start(window_), 1);
    ASSERT_TRUE(PumpUntilCount(2));
    ASSERT_EQ(LbSimWaitReading(first, 5000), 1);
    ASSERT_EQ(LbSimWaitReading(second, 5000), 1);
    PumpFor(200);
    std::vector<intptr_t> attached;
    for (const SeenEvent& event : g_textHost.events) {
        if (event.code == LB_EVT_DEVICE_INSERTED) {
            attached.push_back(event.value);
        }
    }
    EXPECT_EQ(attached, (std::vector<intptr_t>{1, 0}));
    g_textHost.events.clear();

    const Bytes call = LongForm(0xD1, 0x05, 0x55);
    const std::string text = LongFormText(0x05, 0x55);
    ASSERT_GT(LbSimFeedBytes(second, call.data(), static_cast<int>(call.size()), 0), 0);
    ASSERT_TRUE(PumpUntilCount(1, 5000));
    EXPECT_EQ(g_textHost.events[0].code, static_cast<uintptr_t>(LB_EVT_INCOMING_CALL));
    EXPECT_EQ(g_textHost.events[0].value, static_cast<intptr_t>(text.size()));

    // The second box's own decode buffer holds the number; no index names it, so it is
    // found in the device list.
    DeviceRecord* head = g_transport.listHead.load();
    ASSERT_NE(head, nullptr);
    DeviceRecord* slotless = head->next.load();
    ASSERT_NE(slotless, nullptr);
    EXPECT_EQ(FindDeviceSlot(slotless, false), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slotless->decodeBuffer->numberText),
                          static_cast<size_t>(slotless->decodeBuffer->numberLength)),
              text);
    // The first box's buffer is untouched.
    EXPECT_EQ(head->decodeBuffer->numberLength, 0);
}

}  // namespace
