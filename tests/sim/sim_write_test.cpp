// SPDX-License-Identifier: MIT
// Writes to simulated interfaces: report sizes, records with time stamps, acknowledgements and
// the failing write modes.
#include <chrono>
#include <thread>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

std::vector<LbSimOutputReport> TakeAll(int id) {
    std::vector<LbSimOutputReport> out(LB_SIM_OUTPUT_LOG);
    int taken = LbSimTakeOutput(id, out.data(), static_cast<int>(out.size()));
    out.resize(taken > 0 ? static_cast<size_t>(taken) : 0);
    return out;
}

class SimWrite : public SimTest {
protected:
    void Plug(int model) {
        id_ = LbSimPlugBox(model);
        device_ = Open(id_, true);
        transfer_ = NewTransfer();
        ASSERT_NE(device_, nullptr);
    }
    int Write(const std::vector<unsigned char>& report) {
        count_ = 99;
        return PlatStartWrite(device_, transfer_, report.data(),
                              static_cast<uint32_t>(report.size()), &count_);
    }

    int id_ = 0;
    PlatDevice device_ = nullptr;
    PlatTransfer* transfer_ = nullptr;
    uint32_t count_ = 0;
};

const std::vector<unsigned char> kModel2Report = {0x03, 0x03, 0x41, 0x42, 0x43, 0x05, 0x06, 0x07};

struct SizeCase {
    int model;
    std::vector<unsigned char> report;
    bool accepted;
};

TEST_F(SimWrite, TakesExactlyTheModelsReportSizeAndId) {
    const SizeCase cases[] = {
        {1, std::vector<unsigned char>(9, 0x00), true},
        {1, std::vector<unsigned char>(8, 0x00), false},
        {1, std::vector<unsigned char>(10, 0x00), false},
        {1, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // no report IDs: byte 0 must be 0
        {2, kModel2Report, true},
        {2, {0x03, 0x03, 0x41, 0x42, 0x43, 0x05, 0x06, 0x07, 0x08}, false},
        {2, {0x00, 0x03, 0x41, 0x42, 0x43, 0x05, 0x06, 0x07}, false},
        {3, {0x00, 0x80, 0x41, 0x42, 0xFF}, true},
        {3, {0x00, 0x80, 0x41, 0x42}, false},
        {4, {0x04, 0x05, 0xFF, 0x03, 0x10, 0x20, 0x30, 0xFF, 0xFF}, true},
        {4, {0x00, 0x05, 0xFF, 0x03, 0x10, 0x20, 0x30, 0xFF, 0xFF}, false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "model " << c.model << ", " << c.report.size() << " bytes");
        LbSimReset();
        Plug(c.model);
        if (c.accepted) {
            ASSERT_EQ(Write(c.report), PLAT_IO_DONE);
            EXPECT_EQ(count_, c.report.size());
            EXPECT_TRUE(Signalled(transfer_, 0));
            EXPECT_TRUE(PlatFinishTransfer(device_, transfer_, nullptr));
        } else {
            ASSERT_EQ(Write(c.report), PLAT_IO_ERROR);
            EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_INVALID_PARAMETER});
            EXPECT_EQ(count_, 0u);
        }
        auto out = TakeAll(id_);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].length, c.report.size());
        EXPECT_EQ(out[0].result, c.accepted ? 0u : uint32_t{PLAT_ERROR_INVALID_PARAMETER});
        EXPECT_EQ(0, memcmp(out[0].data, c.report.data(), c.report.size()));
    }
}

TEST_F(SimWrite, ModelZeroTakesItsGivenSizeWithAnyReportId) {
    id_ = LbSimPlug(0x1111, 0x2222, 0xFF00, nullptr, 0, 5, 3);
    device_ = Open(id_, true);
    transfer_ = NewTransfer();
    EXPECT_EQ(Write({0x07, 0x01, 0x02}), PLAT_IO_DONE);
    EXPECT_EQ(Write({0x07, 0x01}), PLAT_IO_ERROR);
}

TEST_F(SimWrite, RecordsCarryRisingTimestamps) {
    Plug(1);
    std::vector<unsigned char> report(9, 0x00);
    ASSERT_EQ(Write(report), PLAT_IO_DONE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report[1] = 0x01;
    ASSERT_EQ(Write(report), PLAT_IO_DONE);
    auto out = TakeAll(id_);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_GE(out[1].timeUs - out[0].timeUs, 20000);
    EXPECT_GE(out[1].tick - out[0].tick, 19u);  // the tick has millisecond steps
    EXPECT_EQ(out[1].data[1], 0x01);
    EXPECT_EQ(LbSimOutputCount(id_), 0);  // taking empties the log
}

TEST_F(SimWrite, WaitOutputSeesWritesOfAnotherThread) {
    Plug(4);
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<unsigned char> report(9, 0xFF);
        report[0] = 0x04;
        for (int i = 0; i < 3; ++i) {
            Write(report);
        }
    });
    EXPECT_EQ(LbSimWaitOutput(id_, 3, 5000), 3);
    writer.join();
    EXPECT_EQ(LbSimWaitOutput(id_, 4, 10), 3);  // time-out gives the count so far
    EXPECT_EQ(LbSimWaitOutput(424242, 1, 0), -1);
}

TEST_F(SimWrite, ReadOnlyHandleAndUnpluggedDeviceRefuseWrites) {
    Plug(2);
    PlatDevice readOnly = Open(id_, false);
    uint32_t count = 0;
    EXPECT_EQ(PlatStartWrite(readOnly, transfer_, kModel2Report.data(), 8, &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_ACCESS_DENIED});
    LbSimUnplug(id_);
    EXPECT_EQ(Write(kModel2Report), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(LbSimOutputCount(id_), 0);  // neither reached the box
}

TEST_F(SimWrite, AckModeAnswersEachTakenReport) {
    Plug(2);
    PlatDevice reader = Open(id_, false);
    PlatTransfer* read = NewTransfer();
    unsigned char buffer[9];
    uint32_t count = 0;

    ASSERT_EQ(Write(kModel2Report), PLAT_IO_DONE);  // silent by default
    EXPECT_EQ(PlatStartRead(reader, read, buffer, 9, &count), PLAT_IO_PENDING);
    PlatCancelTransfers(reader, read);

    ASSERT_EQ(LbSimSetAckMode(id_, LB_SIM_ACK_EACH, 0), 1);
    ASSERT_EQ(Write(kModel2Report), PLAT_IO_DONE);
    ASSERT_EQ(PlatStartRead(reader, read, buffer, 9, &count), PLAT_IO_DONE);
    const unsigned char ack[9] = {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(0, memcmp(buffer, ack, 9));

    // A refused report is not answered.
    EXPECT_EQ(Write({0x03, 0x01}), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(reader, read, buffer, 9, &count), PLAT_IO_PENDING);
    PlatCancelTransfers(reader, read);

    EXPECT_EQ(LbSimSetAckMode(id_, 7, 0), 0);
    EXPECT_EQ(LbSimSetAckMode(id_, LB_SIM_ACK_EACH, -1), 0);
}

TEST_F(SimWrite, DelayedAckArrivesNoSoonerThanItsDelay) {
    Plug(2);
    PlatDevice reader = Open(id_, false);
    PlatTransfer* read = NewTransfer();
    unsigned char buffer[9];
    ASSERT_EQ(LbSimSetAckMode(id_, LB_SIM_ACK_EACH, 30), 1);
    ASSERT_EQ(PlatStartRead(reader, read, buffer, 9, nullptr), PLAT_IO_PENDING);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Write(kModel2Report), PLAT_IO_DONE);
    ASSERT_TRUE(Signalled(read, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(reader, read, &count));
    EXPECT_EQ(buffer[1], 0x80);
}

TEST_F(SimWrite, ResetDropsAcksStillDue) {
    Plug(2);
    ASSERT_EQ(LbSimSetAckMode(id_, LB_SIM_ACK_EACH, 20), 1);
    ASSERT_EQ(Write(kModel2Report), PLAT_IO_DONE);
    LbSimReset();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    LbSimInfo info;
    EXPECT_EQ(LbSimGetInfo(id_, &info), 0);
}

TEST_F(SimWrite, HangStaysPendingUntilCancelled) {
    Plug(2);
    ASSERT_EQ(LbSimSetWriteMode(id_, LB_SIM_WRITE_HANG, 0, 1), 1);
    ASSERT_EQ(Write(kModel2Report), PLAT_IO_PENDING);
    EXPECT_FALSE(Signalled(transfer_, 50));
    auto out = TakeAll(id_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, uint32_t{PLAT_ERROR_IO_PENDING});

    ASSERT_EQ(Write(kModel2Report), PLAT_IO_ERROR);  // the record is still outstanding
    PlatCancelTransfers(device_, transfer_);
    ASSERT_TRUE(Signalled(transfer_, 0));
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, nullptr));
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_OPERATION_ABORTED});

    // Limited to one write: the next goes through.
    ASSERT_EQ(Write(kModel2Report), PLAT_IO_DONE);
}

TEST_F(SimWrite, HungWriteRecordShowsHowItEnded) {
    Plug(1);
    std::vector<unsigned char> report(9, 0x00);
    ASSERT_EQ(LbSimSetWriteMode(id_, LB_SIM_WRITE_HANG, 0, 0), 1);
    ASSERT_EQ(Write(report), PLAT_IO_PENDING);
    PlatCancelTransfers(device_, transfer_);
    ASSERT_EQ(Write(report), PLAT_IO_PENDING);  // no limit: still hanging
    LbSimUnplug(id_);
    ASSERT_TRUE(Signalled(transfer_, 0));
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, nullptr));
    EXPECT_EQ(PlatGetLastError(), uint32_t{PLAT_ERROR_DEVICE_NOT_CONNECTED});
    auto out = TakeAll(id_);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].result, uint32_t{PLAT_ERROR_OPERATION_ABORTED});
    EXPECT_EQ(out[1].result, uint32_t{PLAT_ERROR_DEVICE_NOT_CONNECTED});
}

struct FailCase {
    int mode;
    uint32_t error;
    int started;           // what the write start returns
    uint32_t finishError;  // what finishing the transfer gives
};

TEST_F(SimWrite, FailingModesReportTheirErrorsWhereWindowsWould) {
    const FailCase cases[] = {
        {LB_SIM_WRITE_FAIL_AT_ONCE, 31, PLAT_IO_ERROR, 31},
        {LB_SIM_WRITE_FAIL_LATER, 0x1F, PLAT_IO_PENDING, 0x1F},
        {LB_SIM_WRITE_GONE, 0, PLAT_IO_PENDING, PLAT_ERROR_DEVICE_NOT_CONNECTED},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        LbSimReset();
        Plug(1);
        std::vector<unsigned char> report(9, 0x00);
        ASSERT_EQ(LbSimSetWriteMode(id_, c.mode, c.error, 2), 1);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(Write(report), c.started);
            if (c.started == PLAT_IO_ERROR) {
                EXPECT_EQ(PlatGetLastError(), c.finishError);
            } else {
                EXPECT_TRUE(Signalled(transfer_, 0));
            }
            EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, nullptr));
            EXPECT_EQ(PlatGetLastError(), c.finishError);
        }
        ASSERT_EQ(Write(report), PLAT_IO_DONE);  // back to normal after two
        auto out = TakeAll(id_);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].result, c.finishError);
        EXPECT_EQ(out[2].result, 0u);
    }
}

TEST_F(SimWrite, RefusesBadWriteModes) {
    Plug(1);
    EXPECT_EQ(LbSimSetWriteMode(id_, LB_SIM_WRITE_FAIL_AT_ONCE, 0, 0), 0);
    EXPECT_EQ(LbSimSetWriteMode(id_, LB_SIM_WRITE_FAIL_LATER, 0, 0), 0);
    EXPECT_EQ(LbSimSetWriteMode(id_, 9, 5, 0), 0);
    EXPECT_EQ(LbSimSetWriteMode(id_, LB_SIM_WRITE_HANG, 0, -1), 0);
    EXPECT_EQ(LbSimSetWriteMode(0, LB_SIM_WRITE_HANG, 0, 0), 0);
}

TEST_F(SimWrite, FullLogDropsTheOldestAndCountsIt) {
    Plug(1);
    std::vector<unsigned char> report(9, 0x00);
    for (int i = 0; i < LB_SIM_OUTPUT_LOG + 2; ++i) {
        report[2] = static_cast<unsigned char>(i);
        ASSERT_EQ(Write(report), PLAT_IO_DONE);
    }
    LbSimInfo info;
    LbSimGetInfo(id_, &info);
    EXPECT_EQ(info.droppedOutput, 2u);
    auto out = TakeAll(id_);
    ASSERT_EQ(out.size(), size_t{LB_SIM_OUTPUT_LOG});
    EXPECT_EQ(out[0].data[2], 2);
}

}  // namespace
