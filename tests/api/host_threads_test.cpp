// SPDX-License-Identifier: MIT
// Host threads that keep calling the library while the starting thread starts and ends it
// again and again. Meant for the sanitizer builds: a stop event freed under an audio job, or a
// driver-table entry read while a start rewrites it, shows there as a fault.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <streambuf>
#include <thread>
#include <vector>

#include "api/audio_job.h"
#include "api/run_mode.h"
#include "linebox.h"
#include "platform/platform.h"
#include "tests/support/capture_output.h"

namespace {

using Clock = std::chrono::steady_clock;

LbWindow const kHostWindow = reinterpret_cast<LbWindow>(0x7002);
constexpr int kStartEndCycles = 4;

// Takes every byte and keeps nothing: jobs stopped by EndQKUsb and jobs started by the host
// thread may write at the same time, and this stream has no state for them to share.
class DiscardBuffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class HostThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/linebox-host-threads-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        runtimeFolder_ = folder;
        setenv("XDG_RUNTIME_DIR", folder, 1);
        unsetenv(kRunModeVariable);
    }
    void TearDown() override {
        StopHostThreads();
        EndQKUsb();
        std::filesystem::remove_all(runtimeFolder_);
        unsetenv("XDG_RUNTIME_DIR");
    }

    // Runs call in a loop on a thread of its own until StopHostThreads.
    void RunOnHostThread(std::function<void()> call) {
        threads_.emplace_back([this, call] {
            while (!stop_.load()) {
                call();
                passes_.fetch_add(1);
            }
        });
    }
    void StopHostThreads() {
        stop_.store(true);
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }
    // Starts and ends the library on this thread while the host threads run.
    void CycleStartAndEnd() {
        for (int cycle = 0; cycle < kStartEndCycles; ++cycle) {
            ASSERT_EQ(InitQKUsb(0, kHostWindow), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EndQKUsb();
        }
    }

    PlatformCapture capture_;
    std::string runtimeFolder_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> passes_{0};
};

// The stop events are closed by EndQKUsb and made anew by InitQKUsb while jobs are started,
// polled and stopped on other threads.
TEST_F(HostThreadsTest, AudioJobsStartedAndStoppedDuringStartsAndEnds) {
    std::vector<unsigned char> audio(8000);
    DiscardBuffer discard;
    std::iostream stream(&discard);
    RunOnHostThread([&] {
        StartPlay(static_cast<unsigned int>(audio.size()), audio.data());
        StopPlay();
    });
    RunOnHostThread([&] {
        StartRecord(&stream);
        StopRecord();
    });
    RunOnHostThread([&] {
        StartRecord(&stream);
        StartRecord(&stream);  // a start over a running job
        StopRecord();
    });
    CycleStartAndEnd();
    StopHostThreads();
    StopPlay();
    StopRecord();
    EXPECT_GT(passes_.load(), 0);
    // Jobs started after an end run until stopped; none is left behind once stopped.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (AudioJobsAlive() != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(AudioJobsAlive(), 0);
}

// Every start binds the driver table again while other threads call through its entries.
TEST_F(HostThreadsTest, CallsThroughTheDriverTableDuringStartsAndEnds) {
    ASSERT_EQ(InitQKUsb(0, kHostWindow), 1);  // bound before the host threads call
    EndQKUsb();
    RunOnHostThread([] {
        unsigned char payload[4] = {1, 2, 3, 4};
        SendCmd(27, sizeof payload, payload);
    });
    RunOnHostThread([] {
        unsigned char buffer[512];
        ReadStatus(0, buffer);
    });
    RunOnHostThread([] {
        GetQKUsbDeviceStatus();
        UsbPnpDector();
    });
    RunOnHostThread([] {
        unsigned char text[128];
        ReadCallId(text);
    });
    CycleStartAndEnd();
    StopHostThreads();
    EXPECT_GT(passes_.load(), 0);
}

}  // namespace
