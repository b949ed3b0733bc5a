// SPDX-License-Identifier: MIT
// A host driven by the simulated box's event calls alone: each call gives the host its event,
// value and text, on every model's report layout.
#include <functional>
#include <string>

#include "tests/e2e/host_session.h"

namespace {

struct SendCase {
    const char* name;
    std::function<int(int box)> send;
    uintptr_t code;
    intptr_t value;
    const char* text;  // what ReadCallId gives in the handler, for text-bearing events
};

class SimSend : public HostSession, public ::testing::WithParamInterface<int> {};

TEST_P(SimSend, EveryCallReachesTheHostAsItsEvent) {
    const SendCase cases[] = {
        {"ring", [](int box) { return LbSimSendRing(box); }, LB_EVT_RINGING, 0, nullptr},
        {"caller ID", [](int box) { return LbSimSendCallerId(box, "12251430", "13800555"); },
         LB_EVT_INCOMING_CALL, 16, "1225143013800555"},
        {"caller ID without digits", [](int box) { return LbSimSendCallerId(box, "01020304", ""); },
         LB_EVT_INCOMING_CALL, 8, "01020304"},
        {"handset off-hook", [](int box) { return LbSimSendHook(box, LB_SIM_HANDSET, 1); },
         LB_EVT_HANDSET_OFFHOOK, 0, nullptr},
        {"handset on-hook", [](int box) { return LbSimSendHook(box, LB_SIM_HANDSET, 0); },
         LB_EVT_HANDSET_ONHOOK, 0, nullptr},
        {"hands-free off-hook", [](int box) { return LbSimSendHook(box, LB_SIM_HANDSFREE, 1); },
         LB_EVT_HANDSFREE_OFFHOOK, 0, nullptr},
        {"hands-free on-hook", [](int box) { return LbSimSendHook(box, LB_SIM_HANDSFREE, 0); },
         LB_EVT_HANDSFREE_ONHOOK, 0, nullptr},
        {"parallel off-hook", [](int box) { return LbSimSendHook(box, LB_SIM_PARALLEL_SET, 1); },
         LB_EVT_PARALLEL_OFFHOOK, 0, nullptr},
        {"parallel on-hook", [](int box) { return LbSimSendHook(box, LB_SIM_PARALLEL_SET, 0); },
         LB_EVT_PARALLEL_ONHOOK, 0, nullptr},
        {"first key", [](int box) { return LbSimSendKey(box, 0); }, LB_EVT_KEY, 0, nullptr},
        {"last key", [](int box) { return LbSimSendKey(box, 40); }, LB_EVT_KEY, 40, nullptr},
        {"DTMF #", [](int box) { return LbSimSendDtmf(box, '#'); }, LB_EVT_OFFHOOK_DTMF,
         LB_DTMF_HASH, nullptr},
        {"DTMF 7", [](int box) { return LbSimSendDtmf(box, '7'); }, LB_EVT_OFFHOOK_DTMF, 7,
         nullptr},
        {"parallel set dials *", [](int box) { return LbSimSendParallelDigit(box, '*'); },
         LB_EVT_PARALLEL_DIALLING, LB_DTMF_STAR, nullptr},
        {"dialling complete", [](int box) { return LbSimSendDialComplete(box); },
         LB_EVT_DIAL_COMPLETE, 0, nullptr},
        {"missed call upload",
         [](int box) { return LbSimSendUpload(box, LB_EVT_MISSED_CALL_UPLOAD, "11300815", "2"); },
         LB_EVT_MISSED_CALL_UPLOAD, 9, "113008152"},
        {"answered call upload",
         [](int box) {
             return LbSimSendUpload(box, LB_EVT_ANSWERED_CALL_UPLOAD, "11300816", "0123456789");
         },
         LB_EVT_ANSWERED_CALL_UPLOAD, 18, "113008160123456789"},
        {"dialled number upload",
         [](int box) {
             return LbSimSendUpload(box, LB_EVT_DIALLED_NUMBER_UPLOAD, "11300817", "10086*#");
         },
         LB_EVT_DIALLED_NUMBER_UPLOAD, 15, "1130081710086*#"},
        {"upload complete", [](int box) { return LbSimSendUploadComplete(box); },
         LB_EVT_UPLOAD_COMPLETE, 0, nullptr},
        {"a frame of the host's own",
         [](int box) {
             const unsigned char serial[] = {0xFF, 0x03, 0x84, 0xAB, 0x12};
             return LbSimSendFrame(box, serial, sizeof serial);
         },
         LB_EVT_SERIAL_NUMBER, 4, nullptr},
    };
    const int model = GetParam();
    int box = LbSimPlugBox(model);
    ASSERT_GT(box, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    for (const SendCase& c : cases) {
        ClearEvents();
        ASSERT_EQ(c.send(box), 1) << c.name;
        ASSERT_TRUE(PumpUntil([&] { return !AllEvents().empty(); })) << c.name;
        PumpFor(20);
        ASSERT_EQ(AllEvents().size(), 1u) << c.name;
        const HostEvent& event = AllEvents().front();
        EXPECT_EQ(event.code, c.code) << c.name;
        EXPECT_EQ(event.value, c.value) << c.name;
        if (c.text != nullptr) {
            EXPECT_EQ(event.number, c.text) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachModel, SimSend, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Model" + std::to_string(info.param);
                         });

TEST_F(SimSend, RefusesWhatTheBoxCannotSend) {
    int box = LbSimPlugBox(1);
    ASSERT_GT(box, 0);
    const unsigned char notAFrame[] = {0xFF, 0x05, 0xE5};
    EXPECT_EQ(LbSimSendFrame(box, notAFrame, sizeof notAFrame), 0);
    EXPECT_EQ(LbSimSendCallerId(box, "1225", "1"), 0);
    EXPECT_EQ(LbSimSendUpload(box, LB_EVT_INCOMING_CALL, "12251430", "1"), 0);
    EXPECT_EQ(LbSimSendHook(box, 3, 1), 0);
    EXPECT_EQ(LbSimSendKey(box, 41), 0);
    EXPECT_EQ(LbSimSendDtmf(box, 'A'), 0);
    EXPECT_EQ(LbSimSendRing(box + 1), 0);  // no such box
    LbSimUnplug(box);
    EXPECT_EQ(LbSimSendRing(box), 0);  // not plugged
    LbSimInfo info;
    ASSERT_EQ(LbSimGetInfo(box, &info), 1);
    EXPECT_EQ(info.queuedInputReports, 0);
}

}  // namespace
