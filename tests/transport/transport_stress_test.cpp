// SPDX-License-Identifier: MIT
// Host threads write, read and look at decode buffers of the first device in a loop while
// boxes come and go under the watch window. Every lookup must stay safe while a teardown runs
// on the window's thread; ASan and TSan watch over it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/transport/pumped_transport.h"

namespace {

std::atomic<int> g_decoderReads{0};

// Stands in for the decoder: takes the queued bytes back and looks at the decode buffer.
int LINEBOX_CALL DrainingCallback(int slot) {
    unsigned char bytes[64];
    if (ReadUSBDev(slot, bytes, sizeof bytes, 100, 0) > 0) {
        ++g_decoderReads;
    }
    if (LbDecodeBuffer* buffer = GetDecodeBuff(slot)) {
        volatile int32_t length = buffer->numberLength;
        (void)length;
    }
    return 0;
}

class TransportStress : public PumpedTransport {};

TEST_F(TransportStress, HostCallsStaySafeWhileBoxesComeAndGo) {
    g_decoderReads = 0;
    ASSERT_NE(InitUsbDev(LB_DECODE_BUFFER_SIZE, host_, DrainingCallback), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::atomic<int> lookups{0};

    std::thread plugger([&] {
        const unsigned char frame[] = {0xFF, 0x05, 0xD1, 0x31, 0x32, 0x33, 0x34};
        int round = 0;
        while (!stop.load()) {
            int first = LbSimPlug(0x04D9, 0xE002, 0xFF00, "/sim/stress-model1", 1, 0, 0);
            int second = LbSimPlug(0x2488, 0x8001, 0xFF01, "/sim/stress-model4", 4, 0, 0);
            for (int i = 0; i < 8 && !stop.load(); ++i) {
                LbSimFeedBytes(first, frame, sizeof frame, 0);
                LbSimFeedBytes(second, frame, sizeof frame, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + (round * 7) % 40));
            }
            LbSimUnplug(round % 2 == 0 ? first : second);
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + (round * 13) % 90));
            LbSimUnplug(first);
            LbSimUnplug(second);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 11) % 60));
            ++round;
        }
    });
    std::vector<std::thread> hosts;
    for (int index : {-3, -2}) {
        hosts.emplace_back([&, index] {
            const unsigned char command[] = {0xFF, 0x03, 0x01, 0x02, 0x03};
            while (!stop.load()) {
                if (WriteUSBDev(index, command, sizeof command, 0) >= 0) {
                    ++writes;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        hosts.emplace_back([&] {
            unsigned char bytes[16];
            while (!stop.load()) {
                ReadUSBDev(-3, bytes, sizeof bytes, 10, 0);
                if (LbDecodeBuffer* buffer = GetDecodeBuff(-3)) {
                    volatile uint8_t first = buffer->numberText[0];
                    (void)first;
                }
                FindNextUsbDvice(FindUsbDvice(0));
                GetDeviceStatus();
                ++lookups;
            }
        });
    }

    PumpFor(3000);
    stop = true;
    plugger.join();
    for (std::thread& host : hosts) {
        host.join();
    }
    PumpFor(300);
    EXPECT_GT(Events(LB_EVT_DEVICE_INSERTED).size(), 1u);
    EXPECT_GT(Events(LB_EVT_DEVICE_REMOVED).size(), 1u);
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(g_decoderReads.load(), 0);
    EXPECT_EQ(UnInitUsbDev(nullptr), 1);
}

}  // namespace
