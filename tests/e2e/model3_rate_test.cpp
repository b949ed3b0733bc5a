// SPDX-License-Identifier: MIT
// A key-3 box is decoded on the thread that started the library, which also runs every device
// detection: a box sending as fast as a key-3 box can must neither lose events nor hold the
// detections back.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/e2e/host_session.h"

namespace {

class Model3Rate : public HostSession {};

// 120 reports a second, each a ringing frame, for three seconds; a second box is plugged after
// half a second. Only order is checked: every ring reaches the host, and the second box is
// announced while the first still rings.
TEST_F(Model3Rate, EveryRingArrivesAndAPluggedBoxIsAnnouncedMeanwhile) {
    constexpr int kRings = 360;
    constexpr auto kInterval = std::chrono::microseconds(1000000 / 120);
    constexpr int kPlugAt = 60;

    const int ringing = LbSimPlugBox(3);
    ASSERT_NE(ringing, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    ASSERT_EQ(LbSimWaitReading(ringing, 5000), 1);
    PumpFor(200);
    ClearEvents();

    std::atomic<int> fed{0};
    std::atomic<int> plugged{0};
    std::atomic<bool> feedFailed{false};
    std::thread box([&] {
        const unsigned char ring[] = {0xFF, 0x01, 0xE5};
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kRings; ++i) {
            if (i == kPlugAt) {
                plugged = LbSimPlugBox(1);
            }
            std::this_thread::sleep_until(next);
            next += kInterval;
            // The box's own report buffer is not the library's concern: wait for room.
            int tries = 0;
            while (LbSimFeedBytes(ringing, ring, 3, 0) <= 0) {
                if (++tries > 5000) {
                    feedFailed = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++fed;
        }
    });
    bool allRings = PumpUntil(
        [&] { return fed.load() == kRings && Events(LB_EVT_RINGING).size() >= size_t{kRings}; },
        30000);
    box.join();
    ASSERT_FALSE(feedFailed);
    EXPECT_TRUE(allRings);
    PumpFor(100);
    EXPECT_EQ(Events(LB_EVT_RINGING).size(), size_t{kRings});
    ASSERT_NE(plugged.load(), 0);

    // The second box's event 1 comes before the last ring.
    size_t announcedAt = 0;
    size_t lastRingAt = 0;
    const std::vector<HostEvent>& events = AllEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].code == LB_EVT_DEVICE_INSERTED && announcedAt == 0) {
            announcedAt = i + 1;
        }
        if (events[i].code == LB_EVT_RINGING) {
            lastRingAt = i + 1;
        }
    }
    ASSERT_NE(announcedAt, 0u) << "the second box was never announced";
    EXPECT_LT(announcedAt, lastRingAt);
}

// The decoding of a key-3 box runs the host's receive-trace callback on the host's own thread.
// Closing the transport from inside it would pull the device from under its own decoding: it
// is refused, and the frame still reaches the host.
std::atomic<int> g_closeResult{-1};

int LINEBOX_CALL CloseFromTrace(const unsigned char*, int) {
    if (g_closeResult.load() == -1) {
        g_closeResult = UnInitUsbDev(nullptr);
    }
    return 0;
}

TEST_F(Model3Rate, ClosingFromTheReceiveTraceIsRefused) {
    const int box = LbSimPlugBox(3);
    ASSERT_NE(box, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    ASSERT_EQ(LbSimWaitReading(box, 5000), 1);
    g_closeResult = -1;
    SetTraceLogCallback(CloseFromTrace, nullptr);
    const unsigned char ring[] = {0xFF, 0x01, 0xE5};
    ASSERT_GT(LbSimFeedBytes(box, ring, 3, 0), 0);
    bool rang = PumpUntilEvents(LB_EVT_RINGING, 1);
    SetTraceLogCallback(nullptr, nullptr);
    EXPECT_TRUE(rang);
    EXPECT_EQ(g_closeResult.load(), 0);
}

}  // namespace
