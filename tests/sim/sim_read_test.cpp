// SPDX-License-Identifier: MIT
// Overlapped reads of simulated interfaces: pending, completion, cancel and unplug.
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/sim/sim_fixture.h"

namespace {

class SimRead : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        id_ = LbSimPlugBox(1);
        device_ = Open(id_);
        transfer_ = NewTransfer();
        ASSERT_NE(device_, nullptr);
        ASSERT_NE(transfer_, nullptr);
    }
    int Start() { return PlatStartRead(device_, transfer_, buffer_, sizeof buffer_, &count_); }

    int id_ = 0;
    PlatDevice device_ = nullptr;
    PlatTransfer* transfer_ = nullptr;
    unsigned char buffer_[16] = {};
    uint32_t count_ = 0;
};

const unsigned char kReport[9] = {0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00};

TEST_F(SimRead, PendsThenCompletesWithTheWholeReport) {
    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_IO_PENDING});
    EXPECT_FALSE(Signalled(transfer_, 0));
    ASSERT_EQ(LbSimWaitReading(id_, 1000), 1);

    ASSERT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 1);
    ASSERT_TRUE(Signalled(transfer_, 5000));
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(0, std::memcmp(buffer_, kReport, sizeof kReport));
    // Finishing again gives the same result, like GetOverlappedResult.
    EXPECT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, 9u);
}

TEST_F(SimRead, QueuedReportsAreKeptAndReadInOrderAtOnce) {
    unsigned char second[9] = {0x00, 0x01, 0x44};
    ASSERT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 1);
    ASSERT_EQ(LbSimFeedReport(id_, second, sizeof second), 1);
    ASSERT_EQ(Start(), PLAT_IO_DONE);
    EXPECT_EQ(count_, 9u);
    EXPECT_EQ(buffer_[2], 0x41);
    EXPECT_TRUE(Signalled(transfer_, 0));  // the event is set also on an at-once completion
    ASSERT_EQ(Start(), PLAT_IO_DONE);
    EXPECT_EQ(buffer_[2], 0x44);
    EXPECT_EQ(LbSimWaitInputTaken(id_, 0), 1);
    EXPECT_EQ(Start(), PLAT_IO_PENDING);
    EXPECT_FALSE(Signalled(transfer_, 0));  // a new read clears the old completion
}

TEST_F(SimRead, ShortAndEmptyReportsKeepTheirLength) {
    const unsigned char shortReport[3] = {0x00, 0x80, 0x41};
    ASSERT_EQ(LbSimFeedReport(id_, shortReport, 3), 1);
    ASSERT_EQ(LbSimFeedReport(id_, nullptr, 0), 1);
    ASSERT_EQ(Start(), PLAT_IO_DONE);
    EXPECT_EQ(count_, 3u);
    ASSERT_EQ(Start(), PLAT_IO_DONE);
    EXPECT_EQ(count_, 0u);
    unsigned char tooLong[10] = {};
    EXPECT_EQ(LbSimFeedReport(id_, tooLong, sizeof tooLong), 0);
}

TEST_F(SimRead, CancelEndsAPendingReadAtOnce) {
    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    PlatCancelTransfers(device_, transfer_);
    ASSERT_TRUE(Signalled(transfer_, 0));
    uint32_t count = 7;
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_OPERATION_ABORTED});
    EXPECT_EQ(count, 0u);
    // A report fed afterwards waits for the next read instead of going to the cancelled one.
    ASSERT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 1);
    LbSimInfo info;
    LbSimGetInfo(id_, &info);
    EXPECT_EQ(info.queuedInputReports, 1);
    EXPECT_EQ(info.pendingReads, 0);
}

TEST_F(SimRead, UnplugDuringAPendingReadFailsItWithDeviceNotConnected) {
    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    // The reader blocks in Finish, as the reader thread does after its wait.
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> error{0};
    std::thread reader([&] {
        uint32_t count = 0;
        if (!PlatFinishTransfer(device_, transfer_, &count)) {
            error = PlatGetLastError();
        }
        finished = true;
    });
    ASSERT_EQ(LbSimWaitReading(id_, 1000), 1);
    ASSERT_EQ(LbSimUnplug(id_), 1);
    reader.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(error.load(), uint32_t{PLAT_ERROR_DEVICE_NOT_CONNECTED});

    EXPECT_EQ(Start(), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_DEVICE_NOT_CONNECTED});
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, nullptr));
    EXPECT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 0);
}

TEST_F(SimRead, RefusesShortBuffersAndMisuse) {
    EXPECT_EQ(PlatStartRead(device_, transfer_, buffer_, 8, &count_), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), 1784u);  // ERROR_INVALID_USER_BUFFER
    EXPECT_EQ(PlatStartRead(device_, transfer_, nullptr, 9, &count_), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(device_, nullptr, buffer_, 9, &count_), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(nullptr, transfer_, buffer_, 9, &count_), PLAT_IO_ERROR);
    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    EXPECT_EQ(Start(), PLAT_IO_ERROR);  // one outstanding transfer per record
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_INVALID_PARAMETER});
    EXPECT_FALSE(PlatFinishTransfer(device_, nullptr, nullptr));
}

TEST_F(SimRead, ReadFaultAndFailedReads) {
    LbSimSetFaults(id_, LB_SIM_FAULT_READ_AT_ONCE);
    EXPECT_EQ(Start(), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), 31u);
    LbSimSetFaults(id_, 0);

    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    EXPECT_EQ(LbSimFailReads(id_, PLAT_ERROR_ACCESS_DENIED), 1);
    ASSERT_TRUE(Signalled(transfer_, 0));
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, nullptr));
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_ACCESS_DENIED});
    EXPECT_EQ(LbSimFailReads(id_, PLAT_ERROR_ACCESS_DENIED), 0);
    EXPECT_EQ(LbSimFailReads(id_, 0), -1);
    EXPECT_EQ(LbSimFailReads(12345, 5), -1);
}

TEST_F(SimRead, ClosingAHandleAbortsItsReadsAndDestroyingAPendingTransferIsSafe) {
    ASSERT_EQ(Start(), PLAT_IO_PENDING);
    Close(device_);
    ASSERT_TRUE(Signalled(transfer_, 0));
    EXPECT_FALSE(PlatFinishTransfer(nullptr, transfer_, nullptr));
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_OPERATION_ABORTED});

    PlatDevice again = Open(id_);
    PlatTransfer* doomed = PlatCreateTransfer();
    unsigned char buffer[9];
    ASSERT_EQ(PlatStartRead(again, doomed, buffer, 9, nullptr), PLAT_IO_PENDING);
    PlatDestroyTransfer(doomed);
    // The report must not reach the destroyed record (ASan would see it).
    ASSERT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 1);
    LbSimInfo info;
    LbSimGetInfo(id_, &info);
    EXPECT_EQ(info.queuedInputReports, 1);
}

TEST_F(SimRead, InputQueueHasALimit) {
    int fed = 0;
    while (LbSimFeedReport(id_, kReport, sizeof kReport) == 1 && fed <= LB_SIM_INPUT_QUEUE) {
        ++fed;
    }
    EXPECT_EQ(fed, LB_SIM_INPUT_QUEUE);
}

TEST_F(SimRead, WaitsTimeOutWithoutAReader) {
    EXPECT_EQ(LbSimWaitReading(id_, 20), 0);
    ASSERT_EQ(LbSimFeedReport(id_, kReport, sizeof kReport), 1);
    EXPECT_EQ(LbSimWaitInputTaken(id_, 20), 0);
    EXPECT_EQ(LbSimWaitReading(999999, 0), 0);
}

}  // namespace

namespace {

// A feeder thread and a reader thread, as the test and the library's reader thread are.
TEST_F(SimRead, ReportsFedFromAnotherThreadArriveWholeAndInOrder) {
    constexpr int kReports = 400;
    std::thread feeder([this] {
        for (int i = 0; i < kReports; ++i) {
            unsigned char report[9] = {0x00, 0x01, static_cast<unsigned char>(i), 0x00, 0x00, 0x00,
                                       0x00, 0x00, static_cast<unsigned char>(i)};
            while (LbSimFeedReport(id_, report, sizeof report) != 1) {
                std::this_thread::yield();  // queue full: let the reader catch up
            }
        }
    });
    int expected = 0;
    while (expected < kReports) {
        int started = Start();
        uint32_t count = count_;
        if (started == PLAT_IO_PENDING) {
            ASSERT_TRUE(Signalled(transfer_, 10000));
            ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
        } else {
            ASSERT_EQ(started, PLAT_IO_DONE);
        }
        ASSERT_EQ(count, 9u);
        ASSERT_EQ(buffer_[2], static_cast<unsigned char>(expected));
        ASSERT_EQ(buffer_[8], static_cast<unsigned char>(expected));
        ++expected;
    }
    feeder.join();
}

}  // namespace
