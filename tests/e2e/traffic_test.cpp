// SPDX-License-Identifier: MIT
// What passes between the host and a started box: a call's number from each model to the host
// window, commands down to the box in the model's reports, the thread the key-3 decoding runs
// on, the audio jobs' events, and factory settings from the file beside the program.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/host_session.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Reports = std::vector<Bytes>;

// Long-form caller ID: time stamp 12 25 14 30, then the number 13800555.
const Bytes kCallerIdFrame = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19,
                              0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55};
const std::string kCallerIdText = "1225143013800555";

// Starts the library with one box of the model and waits until the box is announced and its
// reader is waiting for reports.
class OneBox : public HostSession {
protected:
    void StartWithBox(int model) {
        box_ = LbSimPlugBox(model);
        ASSERT_NE(box_, 0);
        if (model == 2) {
            // A real key-2 box acknowledges every report it takes.
            ASSERT_EQ(LbSimSetAckMode(box_, LB_SIM_ACK_EACH, 2), 1);
        }
        ASSERT_EQ(Start(), 1);
        ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
        ASSERT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].value, 1);
        ASSERT_EQ(LbSimWaitReading(box_, 5000), 1);
    }

    int box_ = 0;
};

// ---- A call in, a dial out, on each model ------------------------------------------------

struct ModelCase {
    int model;
    Reports dialReports;  // SendCmd(14, 3, "12#") as the box receives it
};

// The dial frame is FF 05 11 64 01 02 0B (dial time 100, digits 1 2 #).
const ModelCase kModelCases[] = {
    {1, {{0x00, 0x07, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02, 0x0B}}},
    {2,
     {{0x03, 0x06, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02},
      {0x03, 0x01, 0x0B, 0x03, 0x04, 0x05, 0x06, 0x07}}},
    {3,
     {{0x00, 0x80, 0xFF, 0x05, 0x11},
      {0x00, 0x80, 0x64, 0x01, 0x02},
      {0x00, 0x80, 0x0B, 0xFF, 0xFF}}},
    {4,
     {{0x04, 0x06, 0xFF, 0x05, 0x11, 0x64, 0x01, 0x02, 0xFF},
      {0x04, 0x01, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
};

void PrintTo(const ModelCase& c, std::ostream* out) {
    *out << "model " << c.model;
}

class EachModel : public OneBox, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(EachModel, CallerIdReachesTheHostAndADialReachesTheBox) {
    const ModelCase& c = GetParam();
    StartWithBox(c.model);

    ASSERT_GT(
        LbSimFeedBytes(box_, kCallerIdFrame.data(), static_cast<int>(kCallerIdFrame.size()), 0), 0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_INCOMING_CALL, 1));
    std::vector<HostEvent> calls = Events(LB_EVT_INCOMING_CALL);
    EXPECT_EQ(calls[0].value, static_cast<intptr_t>(kCallerIdText.size()));
    EXPECT_EQ(calls[0].number, kCallerIdText);
    PumpFor(100);
    EXPECT_EQ(Events(LB_EVT_INCOMING_CALL).size(), 1u);
    EXPECT_TRUE(Events(LB_EVT_UNKNOWN).empty());

    SetDTMFDialTime(100);
    const unsigned char digits[] = {'1', '2', '#'};
    EXPECT_EQ(SendCmd(14, 3, digits), 1);
    EXPECT_EQ(TakeOutput(box_), c.dialReports);
}

INSTANTIATE_TEST_SUITE_P(Models, EachModel, ::testing::ValuesIn(kModelCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             return "Model" + std::to_string(info.param.model);
                         });

// ---- A host program -------------------------------------------------------------------

// A host as one is written: a blocking LbGetMessage loop, and a window procedure that answers
// each call by taking the line (command 0) and ends the loop when the box goes. The box's side
// runs on a thread of its own.
struct AnswerCase {
    int model;
    Bytes takeLineReport;  // SendCmd(0) as the box receives it: the frame FF 01 61
};

const AnswerCase kAnswerCases[] = {
    {1, {0x00, 0x03, 0xFF, 0x01, 0x61, 0x05, 0x06, 0x07, 0x08}},
    {2, {0x03, 0x03, 0xFF, 0x01, 0x61, 0x05, 0x06, 0x07}},
    {3, {0x00, 0x80, 0xFF, 0x01, 0x61}},
    {4, {0x04, 0x03, 0xFF, 0x01, 0x61, 0xFF, 0xFF, 0xFF, 0xFF}},
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << "model " << c.model;
}

constexpr uint32_t kGiveUp = LB_WM_USER + 1;

struct AnsweringHost {
    std::vector<uintptr_t> codes;
    std::string number;
    int answerResult = -1;
};
AnsweringHost g_answering;
// The box rings only once the host has seen it: the reader starts before the insertion is
// posted, so a box that talked at once could have its call reach the host first.
std::atomic<bool> g_answeringSawBox{false};

intptr_t LINEBOX_CALL AnsweringProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == kGiveUp) {
        LbPostQuitMessage(1);
    } else if (message == LINEBOX_EVENT_MESSAGE) {
        g_answering.codes.push_back(wParam);
        if (wParam == LB_EVT_DEVICE_INSERTED) {
            g_answeringSawBox = true;
        } else if (wParam == LB_EVT_INCOMING_CALL) {
            unsigned char number[128] = {};
            int length = ReadCallId(number);
            g_answering.number.assign(reinterpret_cast<const char*>(number),
                                      static_cast<size_t>(std::clamp(length, 0, 128)));
            const unsigned char none[] = {0};
            g_answering.answerResult = SendCmd(0, 0, none);
        } else if (wParam == LB_EVT_DEVICE_REMOVED) {
            LbPostQuitMessage(0);
        }
    }
    return 0;
}

class HostProgram : public HostSession, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HostProgram, AnswersACallFromItsWindowProcedure) {
    const AnswerCase& c = GetParam();
    g_answering = {};
    g_answeringSawBox = false;
    int box = LbSimPlugBox(c.model);
    ASSERT_NE(box, 0);
    if (c.model == 2) {
        ASSERT_EQ(LbSimSetAckMode(box, LB_SIM_ACK_EACH, 2), 1);
    }
    LbWindow window = LbCreateWindow(AnsweringProc, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(Start(window), 1);

    std::vector<LbSimOutputReport> written(8);
    int writtenCount = 0;
    std::thread theBox([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!g_answeringSawBox && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool ok = g_answeringSawBox && LbSimWaitReading(box, 10000) == 1 &&
                  LbSimFeedBytes(box, kCallerIdFrame.data(),
                                 static_cast<int>(kCallerIdFrame.size()), 0) > 0 &&
                  LbSimWaitOutput(box, 1, 10000) >= 1;
        if (ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the whole answer
            writtenCount = LbSimTakeOutput(box, written.data(), static_cast<int>(written.size()));
            LbSimUnplug(box);
        } else {
            LbPostMessage(window, kGiveUp, 0, 0);
        }
    });
    LbMessage message;
    int got;
    while ((got = LbGetMessage(&message)) == 1) {
        LbDispatchMessage(&message);
    }
    theBox.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message.wParam, 0u);  // the quit of the removal, not of giving up

    EXPECT_EQ(g_answering.codes,
              (std::vector<uintptr_t>{LB_EVT_DEVICE_INSERTED, LB_EVT_INCOMING_CALL,
                                      LB_EVT_DEVICE_REMOVED}));
    EXPECT_EQ(g_answering.number, kCallerIdText);
    EXPECT_EQ(g_answering.answerResult, 1);
    ASSERT_EQ(writtenCount, 1);
    EXPECT_EQ(Bytes(written[0].data, written[0].data + written[0].length), c.takeLineReport);
    End();
    LbDestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Models, HostProgram, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                             return "Model" + std::to_string(info.param.model);
                         });

// ---- Where the decoding runs ---------------------------------------------------------

struct DecodeThreadCase {
    int model;
    bool needsPump;  // the decoding waits for the thread that started the library
};

void PrintTo(const DecodeThreadCase& c, std::ostream* out) {
    *out << "model " << c.model;
}

class DecodeThread : public OneBox, public ::testing::WithParamInterface<DecodeThreadCase> {};

// A key-3 box's reports are decoded on the thread that owns the watch window, so its events
// exist only once that thread pumps; other models decode on their reader threads.
TEST_P(DecodeThread, Model3EventsWaitForThePumpOthersDoNot) {
    const DecodeThreadCase& c = GetParam();
    StartWithBox(c.model);
    PumpFor(200);  // let the detections after the start finish
    ClearEvents();

    const unsigned char handsFreeOffHook[] = {0xFF, 0x01, 0xE3};
    ASSERT_GT(LbSimFeedBytes(box_, handsFreeOffHook, 3, 0), 0);
    ASSERT_EQ(LbSimWaitInputTaken(box_, 5000), 1);
    // Messages are taken out of the queue without being handed to any window, so nothing
    // runs on this thread until they are dispatched below, in order.
    std::vector<LbMessage> queued;
    auto takeQueued = [&] {
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            queued.push_back(message);
        }
    };
    auto eventIsQueued = [&] {
        return std::any_of(queued.begin(), queued.end(), [&](const LbMessage& m) {
            return m.window == host_ && m.message == LINEBOX_EVENT_MESSAGE;
        });
    };
    if (c.needsPump) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        takeQueued();
    } else {
        HostClock::time_point deadline = HostClock::now() + std::chrono::seconds(5);
        while (!eventIsQueued() && HostClock::now() < deadline) {
            LbWaitMessage(10);
            takeQueued();
        }
    }
    bool eventQueued = eventIsQueued();
    EXPECT_EQ(eventQueued, !c.needsPump);
    EXPECT_TRUE(AllEvents().empty());
    for (const LbMessage& m : queued) {
        if (m.message != LB_WM_QUIT) {
            LbDispatchMessage(&m);
        }
    }

    ASSERT_TRUE(PumpUntilEvents(LB_EVT_HANDSFREE_OFFHOOK, 1));
    EXPECT_EQ(Events(LB_EVT_HANDSFREE_OFFHOOK)[0].value, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, DecodeThread,
                         ::testing::Values(DecodeThreadCase{1, false}, DecodeThreadCase{3, true}),
                         [](const ::testing::TestParamInfo<DecodeThreadCase>& info) {
                             return "Model" + std::to_string(info.param.model);
                         });

using Model3Box = OneBox;

// The frame of a key-3 box is read before the box goes; its decoding waits in the queue of the
// thread that also runs the removal, and comes first.
TEST_F(Model3Box, AModel3FrameReadBeforeAnUnplugIsReportedBeforeTheRemoval) {
    StartWithBox(3);
    PumpFor(200);
    ClearEvents();
    const unsigned char handsetOffHook[] = {0xFF, 0x01, 0xE7};
    ASSERT_GT(LbSimFeedBytes(box_, handsetOffHook, 3, 0), 0);
    ASSERT_EQ(LbSimWaitInputTaken(box_, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(LbSimUnplug(box_), 1);

    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    PumpFor(200);
    std::vector<uintptr_t> codes;
    for (const HostEvent& event : AllEvents()) {
        codes.push_back(event.code);
    }
    EXPECT_EQ(codes, (std::vector<uintptr_t>{LB_EVT_HANDSET_OFFHOOK, LB_EVT_DEVICE_REMOVED}));
}

// ---- Long writes ---------------------------------------------------------------------

// The longest command frame: command 0 with 249 payload bytes, 84 key-3 reports.
constexpr int kLongPayload = 249;
constexpr int kLongFrameModel3Reports = 84;

// A box unplugged during a long command takes no more of it: the command ends at its next
// report and says it failed, and the removal follows once the thread is free again.
TEST_F(Model3Box, ACommandToABoxUnpluggedOnTheWayFails) {
    StartWithBox(3);
    std::thread unplug([this] {
        LbSimWaitOutput(box_, 3, 10000);
        LbSimUnplug(box_);
    });
    const Bytes payload(kLongPayload, 0x22);
    EXPECT_EQ(SendCmd(0, kLongPayload, payload.data()), 0);
    unplug.join();
    EXPECT_LT(LbSimOutputCount(box_), kLongFrameModel3Reports);
    EXPECT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
}

// A box that has gone, before the library has noticed: the command is not reported as sent.
TEST_F(Model3Box, ACommandToABoxThatHasGoneFails) {
    StartWithBox(3);
    ASSERT_EQ(LbSimUnplug(box_), 1);
    const unsigned char none[] = {0};
    EXPECT_EQ(SendCmd(0, 0, none), 0);
}

using Model1Box = OneBox;

// Stopping the library ends a long write between two reports instead of waiting for its end.
TEST_F(Model1Box, EndDuringALongWriteEndsTheWrite) {
    StartWithBox(1);
    const Bytes data(10000, 0x33);
    std::atomic<int> written{-1};
    std::thread writer([&] {
        written = WriteUSBDev(-3, data.data(), static_cast<int>(data.size()), 0);  // first box
    });
    ASSERT_EQ(LbSimWaitOutput(box_, 3, 10000), 3);
    End();
    writer.join();
    EXPECT_GT(written.load(), 0);
    EXPECT_LT(written.load(), static_cast<int>(data.size()));
}

// ---- Several boxes ---------------------------------------------------------------------

using SeveralBoxes = HostSession;

// Each box decodes on its own, at the same time as the others, and again after a restart.
TEST_F(SeveralBoxes, EveryModelDecodesAtOnceAndAfterARestart) {
    struct Box {
        int model;
        unsigned char status;  // a frame FF 01 <status> from this box
        uintptr_t event;
        int id;
    } boxes[] = {
        {1, 0xE3, LB_EVT_HANDSFREE_OFFHOOK, 0},
        {2, 0xE4, LB_EVT_HANDSFREE_ONHOOK, 0},
        {3, 0xE7, LB_EVT_HANDSET_OFFHOOK, 0},
        {4, 0xE8, LB_EVT_HANDSET_ONHOOK, 0},
    };
    for (Box& box : boxes) {
        box.id = LbSimPlugBox(box.model);
        ASSERT_NE(box.id, 0);
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        if (run == 1) {
            End();
        }
        ClearEvents();
        ASSERT_EQ(Start(), 1);
        ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 4));
        for (const Box& box : boxes) {
            ASSERT_EQ(LbSimWaitReading(box.id, 5000), 1);
        }
        for (const Box& box : boxes) {
            const unsigned char frame[] = {0xFF, 0x01, box.status};
            ASSERT_GT(LbSimFeedBytes(box.id, frame, 3, 0), 0);
        }
        for (const Box& box : boxes) {
            EXPECT_TRUE(PumpUntilEvents(box.event, 1)) << "model " << box.model;
        }
        PumpFor(100);
        for (const Box& box : boxes) {
            EXPECT_EQ(Events(box.event).size(), 1u) << "model " << box.model;
        }
        EXPECT_TRUE(Events(LB_EVT_UNKNOWN).empty());
    }
}

// Commands and the number text belong to the first device of the list, whichever box called.
// Once that box is gone, the next one takes its place.
TEST_F(SeveralBoxes, CommandsAndTheNumberFollowTheFirstBox) {
    int first = LbSimPlugBox(1);
    int second = LbSimPlugBox(4);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 2));
    ASSERT_EQ(LbSimWaitReading(second, 5000), 1);

    const unsigned char none[] = {0};
    EXPECT_EQ(SendCmd(0, 0, none), 1);
    EXPECT_EQ(TakeOutput(first).size(), 1u);
    EXPECT_TRUE(TakeOutput(second).empty());
    // The call comes in on the second box: its event says so, but the first box has no number.
    ASSERT_GT(
        LbSimFeedBytes(second, kCallerIdFrame.data(), static_cast<int>(kCallerIdFrame.size()), 0),
        0);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_INCOMING_CALL, 1));
    EXPECT_EQ(Events(LB_EVT_INCOMING_CALL)[0].value, 16);
    EXPECT_EQ(Events(LB_EVT_INCOMING_CALL)[0].number, "");

    ASSERT_EQ(LbSimUnplug(first), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_REMOVED, 1));
    EXPECT_EQ(GetDeviceId(), 4);
    EXPECT_EQ(SendCmd(0, 0, none), 1);
    EXPECT_EQ(TakeOutput(second),
              (Reports{{0x04, 0x03, 0xFF, 0x01, 0x61, 0xFF, 0xFF, 0xFF, 0xFF}}));
    unsigned char number[128] = {};
    EXPECT_EQ(ReadCallId(number), 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(number), 16), kCallerIdText);
}

// ---- Audio jobs ----------------------------------------------------------------------

using Audio = OneBox;

bool IsAudioEvent(uintptr_t code) {
    return code >= LB_EVT_PLAY_STARTED && code <= LB_EVT_RECORD_STOPPED;
}

std::vector<uintptr_t> AudioCodes(const std::vector<HostEvent>& events) {
    std::vector<uintptr_t> codes;
    for (const HostEvent& event : events) {
        if (IsAudioEvent(event.code)) {
            codes.push_back(event.code);
        }
    }
    return codes;
}

// The transport's audio entry moves nothing and counts each chunk as 1: a 2000-byte buffer is
// three chunks, and a recording gets no bytes at all. Nothing reaches the box either way.
TEST_F(Audio, JobsReportTheirStartAndEndAndMoveNoData) {
    StartWithBox(1);
    ClearEvents();

    EXPECT_EQ(StopPlay(), 1);
    EXPECT_EQ(StopRecord(), 1);
    PumpFor(100);
    EXPECT_TRUE(AudioCodes(AllEvents()).empty());

    std::vector<unsigned char> sound(2000, 0x12);
    ASSERT_EQ(StartPlay(2000, sound.data()), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_PLAY_DONE, 1));
    PumpFor(100);
    // 51 comes from this thread, 52 from the job's: either may be queued first.
    EXPECT_EQ(Values(LB_EVT_PLAY_STARTED), (std::vector<intptr_t>{2000}));
    EXPECT_EQ(Values(LB_EVT_PLAY_DONE), (std::vector<intptr_t>{3}));
    EXPECT_TRUE(Events(LB_EVT_PLAY_STOPPED).empty());
    EXPECT_EQ(StopPlay(), 1);  // the job has ended by itself: nothing more to say
    PumpFor(100);
    EXPECT_EQ(AudioCodes(AllEvents()).size(), 2u);

    ClearEvents();
    std::stringstream stream;
    ASSERT_EQ(StartRecord(&stream), 1);
    PumpFor(150);
    EXPECT_EQ(StopRecord(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_RECORD_STOPPED, 1));
    PumpFor(100);
    EXPECT_EQ(AudioCodes(AllEvents()),
              (std::vector<uintptr_t>{LB_EVT_RECORD_STARTED, LB_EVT_RECORD_STOPPED}));
    EXPECT_EQ(Values(LB_EVT_RECORD_STARTED), (std::vector<intptr_t>{0}));
    EXPECT_EQ(Values(LB_EVT_RECORD_STOPPED), (std::vector<intptr_t>{0}));
    EXPECT_EQ(stream.str(), "");
    EXPECT_EQ(LbSimOutputCount(box_), 0);
}

// ---- Factory settings ----------------------------------------------------------------

std::string FileBesideExecutable(const char* name) {
    char executable[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        return {};
    }
    executable[length] = '\0';
    return std::filesystem::path(executable).parent_path() / name;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The file is shared by every process of this program, so one test holds all its cases.
class FactorySettings : public OneBox {
protected:
    void TearDown() override {
        OneBox::TearDown();
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }

    std::string path_;
};

TEST_F(FactorySettings, TheFileBesideTheProgramChangesCommandsAtEachStart) {
    path_ = FileBesideExecutable("factory_setting.dat");
    ASSERT_FALSE(path_.empty());
    // Header, then (position, value) pairs up to a pair of position 0.
    const Bytes disableCommand1 = {0x4C, 0x42, 0x01, 0xFF, 0x00, 0x00};
    ASSERT_TRUE(WriteFile(path_, disableCommand1));
    setenv("SW_VER_PHONE_DEV", "MANUFACTURER_WRITE", 1);
    StartWithBox(1);

    unsigned char raw[64] = {};
    ASSERT_EQ(LoadCvrtTble(raw, sizeof raw), static_cast<int>(disableCommand1.size()));
    EXPECT_EQ(Bytes(raw, raw + disableCommand1.size()), disableCommand1);

    const unsigned char payload[] = {0x05};
    EXPECT_EQ(SendCmd(1, 1, payload), 0);
    EXPECT_TRUE(TakeOutput(box_).empty());
    EXPECT_EQ(SendCmd(2, 1, payload), 1);
    EXPECT_EQ(TakeOutput(box_), (Reports{{0x00, 0x04, 0xFF, 0x02, 0x63, 0x05, 0x06, 0x07, 0x08}}));
    // Position 0 ends the list, so command 0 cannot be changed.
    EXPECT_EQ(SendCmd(0, 0, payload), 1);
    EXPECT_EQ(TakeOutput(box_), (Reports{{0x00, 0x03, 0xFF, 0x01, 0x61, 0x05, 0x06, 0x07, 0x08}}));

    // A changed file applies at the next start, over what the last one left; this one also
    // gives command 1 its byte back for the rest of the program.
    End();
    ClearEvents();
    const Bytes restoreCommand1 = {0x4C, 0x42, 0x01, 0x62, 0x00, 0x00};
    ASSERT_TRUE(WriteFile(path_, restoreCommand1));
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    EXPECT_EQ(SendCmd(1, 1, payload), 1);
    EXPECT_EQ(TakeOutput(box_), (Reports{{0x00, 0x04, 0xFF, 0x02, 0x62, 0x05, 0x06, 0x07, 0x08}}));
}

}  // namespace
