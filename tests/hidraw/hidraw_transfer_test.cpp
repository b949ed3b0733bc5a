// SPDX-License-Identifier: MIT
// Transfers against FIFO nodes: what a read gives, when its waitable becomes ready, how a
// cancel from another thread and a vanished writer end a pending read, and what a write
// sends. FIFOs keep no report boundaries, so each report is read before the next is sent.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "tests/hidraw/fake_sysfs.h"
#include "tests/vm/box_descriptors.h"

namespace {

class HidrawTransfer : public ::testing::Test {
protected:
    // A node of the model; `box` is the box's end of the FIFO.
    void Open(const vmbox::BoxModel& model, bool forWriting) {
        fake_.AddNode(0, model.vendorId, model.productId, model.descriptor, model.descriptorLength);
        box_ = open(fake_.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(box_, 0);
        device_ = PlatHidOpen(fake_.NodePath(0).c_str(), forWriting);
        ASSERT_NE(device_, nullptr);
        transfer_ = PlatCreateTransfer();
        ASSERT_NE(transfer_, nullptr);
    }
    void TearDown() override {
        PlatDestroyTransfer(transfer_);
        PlatHidClose(device_);
        if (box_ >= 0) {
            close(box_);
        }
    }
    void Send(std::vector<unsigned char> bytes) {
        ASSERT_EQ(write(box_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    bool Ready(uint32_t timeoutMs) {
        PlatHandle handle = PlatTransferEvent(transfer_);
        return PlatWaitAny(&handle, 1, timeoutMs) == 0;
    }

    FakeSysfs fake_;
    int box_ = -1;
    PlatDevice device_ = nullptr;
    PlatTransfer* transfer_ = nullptr;
};

const vmbox::BoxModel& Model(int key) {
    for (const vmbox::BoxModel& model : vmbox::kModels) {
        if (model.opensAs == key) {
            return model;
        }
    }
    return vmbox::kModels[0];
}

TEST_F(HidrawTransfer, ReportWaitingGivesByteZeroAsTheReportId) {
    struct Case {
        int key;
        std::vector<unsigned char> sent;      // what hidraw delivers
        std::vector<unsigned char> expected;  // what the transport sees
    };
    const Case cases[] = {
        {1, {0x03, 0x41, 0x42, 0x43, 0, 0, 0, 0}, {0x00, 0x03, 0x41, 0x42, 0x43, 0, 0, 0, 0}},
        {3, {0x80, 0x41, 0x42, 0x44}, {0x00, 0x80, 0x41, 0x42, 0x44}},
        {4,
         {0x04, 0xFF, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x04, 0xFF, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TearDown();
        box_ = -1;
        device_ = nullptr;
        transfer_ = nullptr;
        unlink(fake_.NodePath(0).c_str());
        const vmbox::BoxModel& model = Model(c.key);
        Open(model, false);
        Send(c.sent);
        unsigned char buffer[16];
        std::memset(buffer, 0xEE, sizeof(buffer));
        uint32_t count = 0;
        // A read starts pending; a report already waiting makes it ready at once.
        ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, model.readLength, &count),
                  PLAT_IO_PENDING);
        ASSERT_TRUE(Ready(0));
        ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
        ASSERT_EQ(count, c.expected.size());
        EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + count), c.expected);
        EXPECT_EQ(buffer[model.readLength], 0xEE);  // nothing beyond the given length
    }
}

TEST_F(HidrawTransfer, PendingReadBecomesReadyWhenTheReportArrives) {
    Open(Model(1), false);
    unsigned char buffer[9];
    uint32_t count = 99;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    EXPECT_FALSE(Ready(30));
    std::thread box([&] {
        PlatSleep(20);
        Send({0x02, 0x41, 0x42, 0, 0, 0, 0, 0});
    });
    EXPECT_TRUE(Ready(PLAT_INFINITE));
    box.join();
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(buffer[2], 0x41);
    // Finished: the next read pends again rather than reporting the old one.
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
}

TEST_F(HidrawTransfer, CancelFromAnotherThreadEndsTheWaitAndTheRead) {
    Open(Model(1), false);
    unsigned char buffer[9];
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    std::atomic<bool> cancelled{false};
    std::thread other([&] {
        PlatSleep(30);
        cancelled = true;
        PlatCancelTransfers(device_, transfer_);
    });
    ASSERT_TRUE(Ready(PLAT_INFINITE));
    EXPECT_TRUE(cancelled.load());
    other.join();
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_OPERATION_ABORTED);
    // A fresh read after the cancel works as before.
    Send({0x01, 0x55, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    ASSERT_TRUE(Ready(0));
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(buffer[2], 0x55);
}

TEST_F(HidrawTransfer, FinishWaitsWhenCalledBeforeTheReport) {
    Open(Model(4), false);
    unsigned char buffer[9];
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    uint32_t before = PlatTickCount();
    std::thread box([&] {
        PlatSleep(40);
        Send({0x04, 1, 2, 3, 4, 5, 6, 7, 8});
    });
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    box.join();
    EXPECT_GE(PlatTickCount() - before, 30u);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(buffer[8], 8);
}

TEST_F(HidrawTransfer, VanishedDeviceEndsThePendingReadAsNotConnected) {
    Open(Model(1), false);
    unsigned char buffer[9];
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    close(box_);  // the only writer goes: the node hangs up
    box_ = -1;
    ASSERT_TRUE(Ready(PLAT_INFINITE));
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_DEVICE_NOT_CONNECTED);
    // A read started on the gone device fails through its completion, never at once, so
    // that a reader does not spin on it.
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, sizeof(buffer), &count), PLAT_IO_PENDING);
    ASSERT_TRUE(Ready(PLAT_INFINITE));
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(HidrawTransfer, WritesGoOutAsGivenAndOnlyAtTheOutputReportLength) {
    Open(Model(2), true);
    unsigned char report[8] = {0x03, 0x03, 0x41, 0x42, 0x43, 0x05, 0x06, 0x07};
    const std::vector<unsigned char> sent(report, report + sizeof(report));
    uint32_t count = 0;
    ASSERT_EQ(PlatStartWrite(device_, transfer_, report, sizeof(report), &count), PLAT_IO_PENDING);
    std::memset(report, 0, sizeof(report));  // the caller's bytes are free once started
    ASSERT_TRUE(Ready(PLAT_INFINITE));
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, 8u);
    unsigned char seen[16];
    ASSERT_EQ(read(box_, seen, sizeof(seen)), 8);
    EXPECT_EQ(std::vector<unsigned char>(seen, seen + 8), sent);

    const unsigned char tooLong[9] = {0x03};
    EXPECT_EQ(PlatStartWrite(device_, transfer_, tooLong, sizeof(tooLong), &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PlatStartWrite(device_, transfer_, nullptr, 8, &count), PLAT_IO_ERROR);
}

TEST_F(HidrawTransfer, WritesFollowOneAnotherInOrder) {
    Open(Model(4), true);
    for (unsigned char i = 1; i <= 20; ++i) {
        const unsigned char report[9] = {0x04, 0x01, i, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        uint32_t count = 0;
        ASSERT_EQ(PlatStartWrite(device_, transfer_, report, sizeof(report), &count),
                  PLAT_IO_PENDING);
        ASSERT_TRUE(Ready(PLAT_INFINITE));
        ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
        unsigned char seen[9];
        ASSERT_EQ(read(box_, seen, sizeof(seen)), 9);
        EXPECT_EQ(seen[2], i);
    }
}

TEST_F(HidrawTransfer, AbandonedWriteLeavesNothingBehind) {
    Open(Model(1), true);
    const unsigned char report[9] = {0x00, 0x01, 0x41};
    uint32_t count = 0;
    ASSERT_EQ(PlatStartWrite(device_, transfer_, report, sizeof(report), &count), PLAT_IO_PENDING);
    PlatCancelTransfers(device_, transfer_);
    ASSERT_TRUE(Ready(PLAT_INFINITE));
    // Either it was already done, or the wait was given up; both leave a usable transfer.
    bool done = PlatFinishTransfer(device_, transfer_, &count);
    EXPECT_TRUE(done || PlatGetLastError() == PLAT_ERROR_OPERATION_ABORTED);
    // Waits for a write still in the kernel; one not yet begun is dropped, as a cancelled
    // write may be on Windows. The box sees the whole report or nothing.
    PlatDestroyTransfer(transfer_);
    transfer_ = nullptr;
    unsigned char seen[16];
    fcntl(box_, F_SETFL, O_NONBLOCK);
    ssize_t got = read(box_, seen, sizeof(seen));
    EXPECT_TRUE(got == 9 || (got < 0 && errno == EAGAIN)) << got;
}

int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(folder)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    return count;
}

// The N-th creation failing, for each N the transfer's making and its write have: a transfer
// that could not be made is refused, a write without a writer thread goes out all the same,
// and no descriptor is left open.
TEST_F(HidrawTransfer, FailedCreationsOfAWriteLoseNeitherReportNorDescriptor) {
    Open(Model(2), true);
    const unsigned char report[8] = {0x03, 0x03, 0x41, 0x42, 0x43, 0x05, 0x06, 0x07};
    const std::vector<unsigned char> sent(report, report + sizeof(report));
    int before = OpenDescriptors();
    bool fired = true;
    for (int n = 1; fired && n < 20; ++n) {
        SCOPED_TRACE(testing::Message() << "point " << n << " fails");
        PlatFaultArm(n, PLAT_FAULT_ALL);
        PlatTransfer* transfer = PlatCreateTransfer();
        if (transfer != nullptr) {
            uint32_t count = 0;
            int started = PlatStartWrite(device_, transfer, report, sizeof(report), &count);
            if (started == PLAT_IO_PENDING) {
                PlatHandle handle = PlatTransferEvent(transfer);
                ASSERT_EQ(PlatWaitAny(&handle, 1, PLAT_INFINITE), 0);
                EXPECT_TRUE(PlatFinishTransfer(device_, transfer, &count));
            } else {
                EXPECT_EQ(started, PLAT_IO_DONE);
            }
            EXPECT_EQ(count, sizeof(report));
            unsigned char seen[16];
            ASSERT_EQ(read(box_, seen, sizeof(seen)), 8);
            EXPECT_EQ(std::vector<unsigned char>(seen, seen + 8), sent);
        } else {
            EXPECT_NE(PlatGetLastError(), PLAT_ERROR_SUCCESS);
        }
        fired = PlatFaultFired();
        PlatFaultDisarm();
        PlatDestroyTransfer(transfer);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_FALSE(fired);
}

TEST_F(HidrawTransfer, ReadOnlyHandleCannotWrite) {
    Open(Model(1), false);
    const unsigned char report[9] = {0x00, 0x01, 0x41};
    uint32_t count = 0;
    EXPECT_EQ(PlatStartWrite(device_, transfer_, report, sizeof(report), &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    EXPECT_EQ(count, 0u);
}

TEST_F(HidrawTransfer, BadArgumentsAreRefused) {
    Open(Model(1), false);
    unsigned char buffer[9];
    uint32_t count = 0;
    EXPECT_EQ(PlatStartRead(nullptr, transfer_, buffer, 9, &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(device_, nullptr, buffer, 9, &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(device_, transfer_, nullptr, 9, &count), PLAT_IO_ERROR);
    EXPECT_EQ(PlatStartRead(device_, transfer_, buffer, 0, &count), PLAT_IO_ERROR);
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));  // nothing outstanding
    EXPECT_EQ(PlatHidOpen(nullptr, false), nullptr);
    EXPECT_EQ(PlatTransferEvent(nullptr), nullptr);
}

}  // namespace

namespace {

// One collection of a node with two: the other collection's reports must neither complete
// its read nor make its waitable ready (a reader would then block in the finish, deaf to its
// stop events).
class HidrawCollectionTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        const vmbox::BoxModel& model = vmbox::kModels[5];
        ASSERT_EQ(model.descriptor, vmbox::kTwoCollections);
        fake_.AddNode(0, model.vendorId, model.productId, model.descriptor, model.descriptorLength);
        box_ = open(fake_.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(box_, 0);
        device_ = PlatHidOpen((fake_.NodePath(0) + "#col1").c_str(), false);
        ASSERT_NE(device_, nullptr);
        transfer_ = PlatCreateTransfer();
        ASSERT_NE(transfer_, nullptr);
    }
    void TearDown() override {
        PlatDestroyTransfer(transfer_);
        PlatHidClose(device_);
        close(box_);
    }
    void Send(unsigned char id, unsigned char value) {
        unsigned char report[9] = {id, value};
        ASSERT_EQ(write(box_, report, sizeof(report)), 9);
    }
    int Wait(uint32_t timeoutMs) {
        PlatHandle handle = PlatTransferEvent(transfer_);
        return PlatWaitAny(&handle, 1, timeoutMs);
    }

    FakeSysfs fake_;
    int box_ = -1;
    PlatDevice device_ = nullptr;
    PlatTransfer* transfer_ = nullptr;
};

TEST_F(HidrawCollectionTransfer, OtherCollectionsReportsDoNotWakeThePendingRead) {
    unsigned char buffer[9] = {};
    uint32_t count = 0;
    Send(2, 0x22);  // waiting before the read starts: dropped at once
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, 9, &count), PLAT_IO_PENDING);
    Send(2, 0x23);  // arriving while the read is pending: dropped by the sorter
    EXPECT_EQ(Wait(100), PLAT_WAIT_TIMEOUT);
    Send(1, 0x11);
    ASSERT_EQ(Wait(PLAT_INFINITE), 0);
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0x11);
}

TEST_F(HidrawCollectionTransfer, CancelTakesThePendingReadBack) {
    unsigned char buffer[9] = {};
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, 9, &count), PLAT_IO_PENDING);
    std::thread other([&] {
        PlatSleep(30);
        PlatCancelTransfers(device_, transfer_);
    });
    ASSERT_EQ(Wait(PLAT_INFINITE), 0);
    other.join();
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_OPERATION_ABORTED);
    // After the cancel nothing writes into the buffer any more.
    std::memset(buffer, 0xEE, sizeof(buffer));
    Send(1, 0x11);
    PlatSleep(30);
    EXPECT_EQ(buffer[0], 0xEE);
    // And the next read gets the report.
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, 9, &count), PLAT_IO_PENDING);
    ASSERT_EQ(Wait(1000), 0);
    ASSERT_TRUE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(buffer[1], 0x11);
}

TEST_F(HidrawCollectionTransfer, VanishedNodeFailsThePendingRead) {
    unsigned char buffer[9] = {};
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, 9, &count), PLAT_IO_PENDING);
    close(box_);
    box_ = open("/dev/null", O_RDONLY);  // keeps TearDown's close harmless
    ASSERT_EQ(Wait(PLAT_INFINITE), 0);
    EXPECT_FALSE(PlatFinishTransfer(device_, transfer_, &count));
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(HidrawCollectionTransfer, ClosingWithAReadPendingIsSafe) {
    unsigned char buffer[9] = {};
    uint32_t count = 0;
    ASSERT_EQ(PlatStartRead(device_, transfer_, buffer, 9, &count), PLAT_IO_PENDING);
    PlatCancelTransfers(device_, transfer_);
    PlatDestroyTransfer(transfer_);
    transfer_ = nullptr;
    PlatHidClose(device_);
    device_ = nullptr;
    Send(1, 0x11);  // nobody reads it now; nothing may touch the freed records
    PlatSleep(20);
}

}  // namespace
