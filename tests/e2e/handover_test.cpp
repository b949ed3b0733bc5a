// SPDX-License-Identifier: MIT
// Number uploads on their way to hosts that stop the library during a burst, stop pumping for
// a while, or handle each event slowly, and to host threads that read texts meanwhile: every
// upload reaches the host, in its box's order, and the text read for it is its own.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/host_session.h"
#include "transport/transport_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Record i of a box: its date stamp and its number both follow from i, so that a text made of
// two records (one's stamp, another's number) is no record's text. Unique for i below 840.
Bytes Record(uintptr_t code, int i) {
    const unsigned char stamp[] = {
        static_cast<unsigned char>(1 + i % 12), static_cast<unsigned char>(1 + i % 28),
        static_cast<unsigned char>(i % 24), static_cast<unsigned char>(i % 60)};
    const auto bcd = [](int value) {
        return static_cast<unsigned char>(value / 10 << 4 | value % 10);
    };
    const unsigned char high = bcd(i / 100 % 100);
    const unsigned char low = bcd(i % 100);
    if (code == LB_EVT_DIALLED_NUMBER_UPLOAD) {
        Bytes frame = {0xFF,     0x10, 0xD6, stamp[0], stamp[1], stamp[2],
                       stamp[3], 0x13, 0x80, high,     low};
        frame.insert(frame.end(), 7, 0x00);
        return frame;
    }
    const unsigned char type = code == LB_EVT_INCOMING_CALL          ? 0xD1
                               : code == LB_EVT_ANSWERED_CALL_UPLOAD ? 0xD5
                                                                     : 0xD4;
    return {0xFF,     0x0B,     type, 0x00, 0x10, stamp[0], stamp[1],
            stamp[2], stamp[3], 0x13, 0x80, high, low};
}

std::string RecordText(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d1380%02d%02d", 1 + i % 12, 1 + i % 28, i % 24,
                  i % 60, i / 100 % 100, i % 100);
    return text;
}

bool IsUpload(uintptr_t code) {
    return code == LB_EVT_INCOMING_CALL || code == LB_EVT_MISSED_CALL_UPLOAD ||
           code == LB_EVT_ANSWERED_CALL_UPLOAD || code == LB_EVT_DIALLED_NUMBER_UPLOAD;
}

std::string Text(const unsigned char* bytes, int length) {
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<size_t>(std::clamp(length, 0, LB_TEXT_CAPACITY)));
}

// Feeds records from..to-1 to the box as fast as the box sends: one input report per
// millisecond (a USB frame), waiting when the simulated box's input queue is full.
void FeedRecords(int box, int model, uintptr_t code, int from, int to) {
    const int reportsPerRecord = model == 3 ? 5 : 2;
    auto next = std::chrono::steady_clock::now();
    for (int i = from; i < to; ++i) {
        const Bytes bytes = Record(code, i);
        while (LbSimFeedBytes(box, bytes.data(), static_cast<int>(bytes.size()), 0) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        next += std::chrono::milliseconds(reportsPerRecord);
        std::this_thread::sleep_until(next);
    }
}

struct SeenUpload {
    uintptr_t code;
    std::string text;   // read in the handler
    std::string again;  // read again at the end of the handler
};

// The host window of these tests, on the test thread. Each upload's text is read in the
// handler: with ReadCallId for one box, or from the decode buffer of the box that sends that
// event code (each box of a test sends its own code).
struct UploadHost {
    std::vector<SeenUpload> uploads;
    int slotOfCode[256] = {};
    int handlerSleepMs = 0;
    int endInHandlerAt = -1;  // EndQKUsb inside the handler of this upload
    int endBox = 0;
    size_t eventsAfterEnd = 0;
    bool ended = false;
    size_t events = 0;
    size_t markedAt = 0;  // events seen when `mark` was set
    std::atomic<bool> mark{false};
    size_t eventsBeforeMarkedCall = 0;
    std::vector<uintptr_t> codes;  // every event, in order
    std::atomic<bool> fedAll{false};
};

UploadHost* g_host = nullptr;

std::string ReadFor(uintptr_t code) {
    unsigned char text[LB_TEXT_CAPACITY] = {};
    int slot = g_host->slotOfCode[code];
    if (slot == 0) {
        return Text(text, ReadCallId(text));
    }
    LbDecodeBuffer* buffer = GetDecodeBuff(slot);
    return buffer != nullptr ? Text(buffer->numberText, buffer->numberLength) : std::string();
}

intptr_t LINEBOX_CALL UploadHostProc(LbWindow, uint32_t message, uintptr_t code, intptr_t) {
    if (message != LINEBOX_EVENT_MESSAGE || g_host == nullptr) {
        return 0;
    }
    ++g_host->events;
    g_host->codes.push_back(code);
    if (g_host->ended) {
        ++g_host->eventsAfterEnd;
    }
    if (g_host->mark.load() && g_host->markedAt == 0) {
        g_host->markedAt = g_host->events;
    }
    if (!IsUpload(code)) {
        return 0;
    }
    if (code == LB_EVT_INCOMING_CALL && g_host->markedAt != 0 &&
        g_host->eventsBeforeMarkedCall == 0) {
        g_host->eventsBeforeMarkedCall = g_host->events - g_host->markedAt;
    }
    SeenUpload seen{code, ReadFor(code), {}};
    if (static_cast<int>(g_host->uploads.size()) == g_host->endInHandlerAt) {
        // Everything the box sent is read before the stop.
        for (int waited = 0; !g_host->fedAll.load() && waited < 5000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        LbSimWaitInputTaken(g_host->endBox, 5000);
        EndQKUsb();
        g_host->ended = true;
    }
    if (g_host->handlerSleepMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_host->handlerSleepMs));
    }
    seen.again = ReadFor(code);
    g_host->uploads.push_back(seen);
    return 0;
}

class HandOver : public HostSession {
protected:
    void SetUp() override {
        HostSession::SetUp();
        g_host = &host_state_;
        window_ = LbCreateWindow(UploadHostProc, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        HostSession::TearDown();
        g_host = nullptr;
        LbDestroyWindow(window_);
    }

    // Plugs the boxes, starts the library and waits until every box is read.
    void StartWithBoxes(const std::vector<int>& models) {
        for (int model : models) {
            boxes_.push_back(LbSimPlugBox(model));
            ASSERT_NE(boxes_.back(), 0);
        }
        ASSERT_EQ(Start(window_), 1);
        // The detections run in the pump.
        ASSERT_TRUE(PumpUntil([&] {
            for (int box : boxes_) {
                LbSimInfo info{};
                if (LbSimGetInfo(box, &info) != 1 || info.pendingReads == 0) {
                    return false;
                }
            }
            return true;
        }));
        PumpFor(300);  // the second detection after the start
        host_state_.events = 0;
    }

    // The slot of the open box of the model.
    static int SlotOfModel(int model) {
        for (int slot = 1; slot <= 8; ++slot) {
            DeviceRecordRef record(slot);
            if (record && record->profile.model == model) {
                return slot;
            }
        }
        return 0;
    }

    // The uploads of one code, each with its own record's text in order from record 0: exactly
    // `expected` of them, or with atLeast set that many or more.
    void ExpectOwnTexts(uintptr_t code, int expected, bool atLeast = false) {
        int index = 0;
        for (const SeenUpload& seen : host_state_.uploads) {
            if (seen.code != code) {
                continue;
            }
            ASSERT_EQ(seen.text, RecordText(index)) << "upload " << index << " of code " << code;
            ASSERT_EQ(seen.again, RecordText(index)) << "upload " << index << " of code " << code;
            ++index;
        }
        if (atLeast) {
            EXPECT_GE(index, expected) << "uploads of code " << code;
        } else {
            EXPECT_EQ(index, expected) << "uploads of code " << code;
        }
    }

    size_t UploadCount() const { return host_state_.uploads.size(); }

    UploadHost host_state_;
    LbWindow window_ = nullptr;
    std::vector<int> boxes_;
};

// ---- The library stopped during a burst ---------------------------------------------------

constexpr int kBurst = 30;
constexpr int kEndAfter = 5;

class StopDuringBurst : public HandOver,
                        public ::testing::WithParamInterface<std::tuple<int, bool>> {};

// EndQKUsb after five of thirty uploads, once the box's reports are all read: the uploads not
// handled yet reach the host after EndQKUsb returns, each with its own text. (A report read
// just before the stop may not be decoded yet; its upload is the box's to send again.)
TEST_P(StopDuringBurst, EveryUploadArrivesWithItsOwnText) {
    const int model = std::get<0>(GetParam());
    const bool inHandler = std::get<1>(GetParam());
    StartWithBoxes({model});
    host_state_.endBox = boxes_[0];
    if (inHandler) {
        host_state_.endInHandlerAt = kEndAfter;
    }
    std::thread box([&] {
        FeedRecords(boxes_[0], model, LB_EVT_MISSED_CALL_UPLOAD, 0, kBurst);
        host_state_.fedAll = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return UploadCount() >= kEndAfter || host_state_.ended; }));
    box.join();
    if (!inHandler) {
        ASSERT_EQ(LbSimWaitInputTaken(boxes_[0], 5000), 1);
        if (model != 3) {
            // The reader decodes as it reads; a moment for the last report's decode.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        End();
        host_state_.ended = true;
    }
    PumpUntil([&] { return UploadCount() >= kBurst; }, 5000);
    PumpFor(100);
    EXPECT_GT(host_state_.eventsAfterEnd, 0u);
    ExpectOwnTexts(LB_EVT_MISSED_CALL_UPLOAD, kEndAfter + 1, true);
}

INSTANTIATE_TEST_SUITE_P(Models, StopDuringBurst,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return "Model" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_InTheHandler" : "_FromTheLoop");
                         });

// A box pulled out in the middle of a burst to a slow host and put back at once on its path:
// its uploads still reach the host after its removal, each with its own text, then event 2,
// and only then event 1 of the box that came back.
TEST_F(HandOver, ABoxPulledAndPutBackKeepsItsUploadsAndTheOrderOfTwoAndOne) {
    StartWithBoxes({1});
    const std::string path = BoxPath(boxes_[0]);
    host_state_.handlerSleepMs = 10;
    FeedRecords(boxes_[0], 1, LB_EVT_MISSED_CALL_UPLOAD, 0, kBurst);
    ASSERT_EQ(LbSimWaitInputTaken(boxes_[0], 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host_state_.codes.clear();
    ASSERT_EQ(LbSimUnplug(boxes_[0]), 1);
    // The removal's detection runs in the pump, the slow handler meanwhile.
    PumpFor(150);
    ASSERT_NE(ReplugBox(1, path), 0);
    auto announced = [&] {
        return std::count(host_state_.codes.begin(), host_state_.codes.end(),
                          LB_EVT_DEVICE_INSERTED) > 0;
    };
    ASSERT_TRUE(PumpUntil(announced, 20000));
    PumpFor(100);
    ExpectOwnTexts(LB_EVT_MISSED_CALL_UPLOAD, kBurst);
    // After the unplug: the rest of the uploads, then 2, then 1.
    std::vector<uintptr_t> tail;
    for (uintptr_t code : host_state_.codes) {
        if (tail.empty() || tail.back() != code) {
            tail.push_back(code);
        }
    }
    EXPECT_EQ(tail, (std::vector<uintptr_t>{LB_EVT_MISSED_CALL_UPLOAD, LB_EVT_DEVICE_REMOVED,
                                            LB_EVT_DEVICE_INSERTED}));
}

// ---- A host that does not pump for a while ------------------------------------------------

struct BoxPlan {
    int model;
    uintptr_t code;
};
constexpr BoxPlan kFourBoxes[] = {{1, LB_EVT_MISSED_CALL_UPLOAD},
                                  {2, LB_EVT_ANSWERED_CALL_UPLOAD},
                                  {3, LB_EVT_INCOMING_CALL},
                                  {4, LB_EVT_DIALLED_NUMBER_UPLOAD}};

// Four boxes, one of each model, upload 300 records each at full rate while the host's thread
// is busy elsewhere for three seconds: more than a host queue's worth of events per box, and
// for the model-3 box more bytes than its receive queue holds. Afterwards every upload arrives,
// in its box's order, read from its box's decode buffer in the handler as its own text.
TEST_F(HandOver, AHostThatDoesNotPumpLosesNoUpload) {
    constexpr int kRecords = 300;
    StartWithBoxes({1, 2, 3, 4});
    for (const BoxPlan& plan : kFourBoxes) {
        host_state_.slotOfCode[plan.code] = SlotOfModel(plan.model);
        ASSERT_NE(host_state_.slotOfCode[plan.code], 0);
    }
    std::vector<std::thread> feeders;
    for (size_t i = 0; i < boxes_.size(); ++i) {
        feeders.emplace_back([this, i] {
            FeedRecords(boxes_[i], kFourBoxes[i].model, kFourBoxes[i].code, 0, kRecords);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // not pumping
    for (std::thread& feeder : feeders) {
        feeder.join();
    }
    for (int box : boxes_) {
        ASSERT_EQ(LbSimWaitInputTaken(box, 10000), 1);
    }
    EXPECT_TRUE(PumpUntil([&] { return UploadCount() >= 4 * kRecords; }, 60000));
    for (const BoxPlan& plan : kFourBoxes) {
        ExpectOwnTexts(plan.code, kRecords);
    }
}

// A slow host (20 ms per upload) while a model-1 and a model-4 box upload 200 records each at
// 200 a second: each text is its own, and an incoming call of a third box waits behind a few
// of their events, not behind their backlog.
TEST_F(HandOver, ASlowHostGetsEachTextAndOtherBoxesAreNotHeldBehindABurst) {
    constexpr int kRecords = 200;
    StartWithBoxes({1, 4, 2});
    host_state_.slotOfCode[LB_EVT_MISSED_CALL_UPLOAD] = SlotOfModel(1);
    host_state_.slotOfCode[LB_EVT_DIALLED_NUMBER_UPLOAD] = SlotOfModel(4);
    host_state_.slotOfCode[LB_EVT_INCOMING_CALL] = SlotOfModel(2);
    host_state_.handlerSleepMs = 20;
    auto feed = [](int box, uintptr_t code) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kRecords; ++i) {
            const Bytes bytes = Record(code, i);
            while (LbSimFeedBytes(box, bytes.data(), static_cast<int>(bytes.size()), 0) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    };
    std::thread first([&] { feed(boxes_[0], LB_EVT_MISSED_CALL_UPLOAD); });
    std::thread second([&] { feed(boxes_[1], LB_EVT_DIALLED_NUMBER_UPLOAD); });
    // Once the backlog has built up, the third box's call.
    ASSERT_TRUE(PumpUntil([&] { return UploadCount() >= 40; }, 20000));
    const Bytes call = Record(LB_EVT_INCOMING_CALL, 0);
    ASSERT_GT(LbSimFeedBytes(boxes_[2], call.data(), static_cast<int>(call.size()), 0), 0);
    ASSERT_EQ(LbSimWaitInputTaken(boxes_[2], 5000), 1);
    host_state_.mark = true;
    bool all = PumpUntil([&] { return UploadCount() >= 2 * kRecords + 1; }, 60000);
    first.join();
    second.join();
    ASSERT_TRUE(all);
    ExpectOwnTexts(LB_EVT_MISSED_CALL_UPLOAD, kRecords);
    ExpectOwnTexts(LB_EVT_DIALLED_NUMBER_UPLOAD, kRecords);
    ExpectOwnTexts(LB_EVT_INCOMING_CALL, 1);
    // The two other boxes have at most a batch each in the host's queue.
    EXPECT_LE(host_state_.eventsBeforeMarkedCall, static_cast<size_t>(2 * kOutboxBatch + 1));
}

// ---- Host threads reading texts -----------------------------------------------------------

// Host threads read ReadCallId, and each box's decode buffer by its text sequence, all the
// while four boxes upload: every text read is one a box sent, never one record's stamp with
// another's number.
TEST_F(HandOver, TextsReadOnOtherThreadsAreNeverAMixOfTwo) {
    constexpr int kRecords = 400;
    StartWithBoxes({1, 2, 3, 4});
    std::set<std::string> sent;
    for (int i = 0; i < kRecords; ++i) {
        sent.insert(RecordText(i));
    }
    std::vector<LbDecodeBuffer*> buffers;
    for (int model = 1; model <= 4; ++model) {
        buffers.push_back(GetDecodeBuff(SlotOfModel(model)));
        ASSERT_NE(buffers.back(), nullptr);
    }
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::string> mixed;
    std::atomic<long> reads{0};
    auto check = [&](const std::string& text) {
        reads.fetch_add(1);
        if (!text.empty() && sent.count(text) == 0) {
            std::lock_guard<std::mutex> hold(lock);
            mixed.push_back(text);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            unsigned char text[LB_TEXT_CAPACITY];
            while (!stop.load()) {
                check(Text(text, ReadCallId(text)));
            }
        });
        readers.emplace_back([&, i] {
            // As the header tells a host on another thread to read a decode buffer.
            const LbDecodeBuffer* buffer = buffers[static_cast<size_t>(i)];
            unsigned char text[LB_TEXT_CAPACITY];
            while (!stop.load()) {
                uint32_t before = __atomic_load_n(&buffer->textSequence, __ATOMIC_ACQUIRE);
                int length = __atomic_load_n(&buffer->numberLength, __ATOMIC_RELAXED);
                length = std::clamp(length, 0, LB_TEXT_CAPACITY);
                for (int k = 0; k < length; ++k) {
                    text[k] = __atomic_load_n(&buffer->numberText[k], __ATOMIC_RELAXED);
                }
                __atomic_thread_fence(__ATOMIC_ACQUIRE);
                if ((before & 1u) == 0 &&
                    __atomic_load_n(&buffer->textSequence, __ATOMIC_RELAXED) == before) {
                    check(Text(text, length));
                }
            }
        });
    }
    std::vector<std::thread> feeders;
    for (size_t i = 0; i < boxes_.size(); ++i) {
        feeders.emplace_back([this, i] {
            FeedRecords(boxes_[i], kFourBoxes[i].model, kFourBoxes[i].code, 0, kRecords);
        });
    }
    for (std::thread& feeder : feeders) {
        feeder.join();
    }
    PumpUntil([&] { return UploadCount() >= 4 * kRecords; }, 60000);
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " texts read were a mix, e.g. " << mixed[0];
}

}  // namespace
