// SPDX-License-Identifier: MIT
// A reader's wait on its read and its stop events, as the transport's reader makes it: the
// thread blocks in read() of the node, and a stop event, a cancel from another thread, or a
// refused io_uring (then it waits on the node first) end it as they should. The thread's
// current system call (/proc/self/task/N/syscall) tells where it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "tests/hidraw/fake_sysfs.h"
#include "tests/vm/box_descriptors.h"

namespace {

constexpr uint32_t kReportLength = 9;  // key 1: no report IDs, 8-byte reports

// The system call a thread of this process is in now, or -1 when it runs or cannot be told.
long CurrentSystemCall(uint32_t threadId) {
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

// Waits until the thread sits in the system call; false if it never does within seconds.
bool SitsIn(uint32_t threadId, long number) {
    for (int i = 0; i < 2000; ++i) {
        if (CurrentSystemCall(threadId) == number) {
            return true;
        }
        PlatSleep(5);
    }
    return false;
}

class BlockingRead : public ::testing::Test {
protected:
    void SetUp() override {
        const vmbox::BoxModel& model = vmbox::kModels[0];
        fake_.AddNode(0, model.vendorId, model.productId, model.descriptor, model.descriptorLength);
        box_ = open(fake_.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(box_, 0);
        device_ = PlatHidOpen(fake_.NodePath(0).c_str(), false);
        ASSERT_NE(device_, nullptr);
        transportStop_ = PlatCreateEvent(nullptr);
        deviceStop_ = PlatCreateEvent(nullptr);
        ASSERT_NE(transportStop_, nullptr);
        ASSERT_NE(deviceStop_, nullptr);
        MakeTransfer();
    }
    void TearDown() override {
        if (reader_.joinable()) {
            JoinReader();  // after a failed check
        }
        DropTransfer();
        PlatCloseHandle(transportStop_);
        PlatCloseHandle(deviceStop_);
        PlatHidClose(device_);
        close(box_);
        PlatFaultDisarm();
    }
    // A transfer and the reader's wait set on it and the two stop events.
    void MakeTransfer() {
        transfer_ = PlatCreateTransfer();
        ASSERT_NE(transfer_, nullptr);
        PlatHandle handles[3] = {PlatTransferEvent(transfer_), transportStop_, deviceStop_};
        set_ = PlatCreateWaitSet(handles, 3);
        ASSERT_NE(set_, nullptr);
    }
    void DropTransfer() {
        PlatDestroyWaitSet(set_);
        PlatDestroyTransfer(transfer_);
        set_ = nullptr;
        transfer_ = nullptr;
    }
    // What a reader does with its read after a stop.
    void CancelRead() {
        PlatCancelTransfers(device_, transfer_);
        uint32_t count = 0;
        EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
        EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_OPERATION_ABORTED);
    }
    void Send(unsigned char first) {
        unsigned char report[8] = {first, 0x41, 0x42};
        ASSERT_EQ(write(box_, report, sizeof(report)), 8);
    }
    // On a thread of its own, as a reader: starts the read and waits on the set.
    void StartReader() {
        answer_ = -100;
        reader_ = std::thread([this] {
            readerId_ = PlatCurrentThreadId();
            uint32_t count = 0;
            answer_ =
                PlatStartRead(device_, transfer_, buffer_, kReportLength, &count) == PLAT_IO_PENDING
                    ? PlatWaitSetWait(set_, PLAT_INFINITE)
                    : -1;
        });
        while (readerId_ == 0) {
            PlatSleep(1);
        }
    }
    // The reader's answer. A reader that never ends is given a report, so that the test
    // fails instead of hanging.
    int JoinReader() {
        for (int i = 0; i < 4000 && answer_ == -100; ++i) {
            PlatSleep(5);
        }
        bool ended = answer_ != -100;
        if (!ended) {
            Send(0xEE);
        }
        reader_.join();
        readerId_ = 0;
        EXPECT_TRUE(ended) << "the reader did not end";
        return answer_;
    }

    FakeSysfs fake_;
    int box_ = -1;
    PlatDevice device_ = nullptr;
    PlatHandle transportStop_ = nullptr;
    PlatHandle deviceStop_ = nullptr;
    PlatTransfer* transfer_ = nullptr;
    PlatWaitSet set_ = nullptr;
    unsigned char buffer_[kReportLength] = {};
    std::thread reader_;
    std::atomic<uint32_t> readerId_{0};
    std::atomic<int> answer_{-100};
};

TEST_F(BlockingRead, TheReaderWaitsInTheReadAndGetsTheReport) {
    StartReader();
    ASSERT_TRUE(SitsIn(readerId_, SYS_read)) << "the reader does not block in read()";
    Send(0x03);
    EXPECT_EQ(JoinReader(), 0);
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, kReportLength);
    EXPECT_EQ(buffer_[0], 0x00);
    EXPECT_EQ(buffer_[1], 0x03);
    EXPECT_EQ(buffer_[2], 0x41);
}

TEST_F(BlockingRead, EitherStopEventEndsTheBlockedReadAndTheReportStaysForTheNext) {
    for (int stop : {1, 2}) {
        SCOPED_TRACE(stop);
        StartReader();
        ASSERT_TRUE(SitsIn(readerId_, SYS_read));
        PlatSetEvent(stop == 1 ? transportStop_ : deviceStop_);
        EXPECT_EQ(JoinReader(), stop);
        PlatResetEvent(stop == 1 ? transportStop_ : deviceStop_);
        CancelRead();
        // The same transfer reads on, blocking again, and misses nothing sent meanwhile.
        Send(0x10 + stop);
        StartReader();
        EXPECT_EQ(JoinReader(), 0);
        uint32_t count = 0;
        ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
        EXPECT_EQ(buffer_[1], 0x10 + stop);
    }
}

TEST_F(BlockingRead, ACancelFromAnotherThreadEndsTheBlockedRead) {
    StartReader();
    ASSERT_TRUE(SitsIn(readerId_, SYS_read));
    PlatCancelTransfers(device_, transfer_);
    EXPECT_EQ(JoinReader(), 0);
    uint32_t count = 0;
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_OPERATION_ABORTED);
}

TEST_F(BlockingRead, WhereIoUringIsRefusedTheReaderWaitsOnTheNodeAndStillStops) {
    DropTransfer();
    MakeTransfer();
    PlatFaultArm(1, PLAT_FAULT_IO_URING);
    StartReader();
    ASSERT_TRUE(SitsIn(readerId_, SYS_epoll_wait)) << "no fallback to the wait on the node";
    EXPECT_TRUE(PlatFaultFired());
    Send(0x07);
    EXPECT_EQ(JoinReader(), 0);
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(buffer_[1], 0x07);
    StartReader();
    ASSERT_TRUE(SitsIn(readerId_, SYS_epoll_wait));
    PlatSetEvent(deviceStop_);
    EXPECT_EQ(JoinReader(), 2);
}

TEST_F(BlockingRead, AStopRacingAReportLosesNeither) {
    // Whichever the wait answers, the report is there exactly once: in the finished read, or
    // on the node for the next one.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        StartReader();
        // Both orders, and the reader anywhere between its start and its read.
        std::thread box([this, round] {
            if (round % 2 == 0) {
                PlatSetEvent(deviceStop_);
            }
            Send(static_cast<unsigned char>(round));
        });
        if (round % 2 == 1) {
            PlatSetEvent(deviceStop_);
        }
        box.join();
        int answer = JoinReader();
        PlatResetEvent(deviceStop_);
        uint32_t count = 0;
        if (answer != 0) {
            ASSERT_EQ(answer, 2);
            CancelRead();
            StartReader();
            ASSERT_EQ(JoinReader(), 0);
        }
        ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
        ASSERT_EQ(buffer_[1], static_cast<unsigned char>(round));
    }
}

TEST_F(BlockingRead, ReadsOutsideTheReadersWaitNeverBlock) {
    // A blocking read leaves the file blocking; a read finished without the wait set must still
    // end on a cancel, which only reaches a read that waits on the node.
    StartReader();
    Send(0x01);
    ASSERT_EQ(JoinReader(), 0);
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer_, kReportLength, &count), PLAT_IO_PENDING);
    std::thread canceller([this] {
        PlatSleep(30);
        PlatCancelTransfers(device_, transfer_);
    });
    std::atomic<bool> finished{false};
    std::thread finisher([&] {
        uint32_t got = 0;
        EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &got));
        EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_OPERATION_ABORTED);
        finished = true;
    });
    canceller.join();
    for (int i = 0; i < 4000 && !finished; ++i) {
        PlatSleep(5);
    }
    if (!finished) {
        Send(0xEE);
    }
    finisher.join();
    EXPECT_TRUE(finished.load()) << "the finish blocked in the read";
}

TEST_F(BlockingRead, AReadHandleSharingAWriterFileLeftBlockingOpens) {
    // The write handle's file is shared by the read handle of the same path; a reader that
    // ended after a blocking read leaves it blocking, and the next read handle empties it.
    PlatDevice writer = PlatHidOpen(fake_.NodePath(0).c_str(), true);
    ASSERT_NE(writer, nullptr);
    DropTransfer();
    PlatHidClose(device_);
    device_ = PlatHidOpen(fake_.NodePath(0).c_str(), false);
    ASSERT_NE(device_, nullptr);
    MakeTransfer();
    StartReader();
    Send(0x01);
    ASSERT_EQ(JoinReader(), 0);
    uint32_t count = 0;
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    DropTransfer();
    PlatHidClose(device_);
    device_ = nullptr;
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        device_ = PlatHidOpen(fake_.NodePath(0).c_str(), false);
        opened = true;
    });
    for (int i = 0; i < 4000 && !opened; ++i) {
        PlatSleep(5);
    }
    if (!opened) {
        Send(0xEE);
    }
    opener.join();
    EXPECT_TRUE(opened.load()) << "the open waited in the emptying read";
    MakeTransfer();
    PlatHidClose(writer);
}

}  // namespace
