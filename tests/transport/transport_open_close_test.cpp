// SPDX-License-Identifier: MIT
// Opening and closing the transport: bad host windows, closing and reopening, a host's small
// decode-buffer size, and closing from another thread than the window's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/host_window.h"
#include "tests/transport/pumped_transport.h"
#include "transport/transport_state.h"

namespace {

class TransportOpenClose : public PumpedTransport {
protected:
    bool WaitForFirstDevice() {
        return PumpUntil([] { return FindUsbDvice(0) != 0; });
    }
};

TEST_F(TransportOpenClose, ABadHostWindowOpensNothing) {
    EXPECT_EQ(InitUsbDev(LB_DECODE_BUFFER_SIZE, nullptr, CountingCallback), nullptr);
    LbWindow gone = LbCreateWindow(nullptr, nullptr);
    ASSERT_EQ(LbDestroyWindow(gone), 1);
    EXPECT_EQ(InitUsbDev(LB_DECODE_BUFFER_SIZE, gone, CountingCallback), nullptr);
    EXPECT_EQ(g_transport.stopEvent.load(), nullptr);
    EXPECT_EQ(g_transport.watchWindow.load(), nullptr);
    EXPECT_EQ(UnInitUsbDev(nullptr), 0);
}

TEST_F(TransportOpenClose, CloseEndsDevicesAndWindowAndReopenStartsAfresh) {
    int box = LbSimPlugBox(1);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    EXPECT_NE(GetDecodeBuff(1), nullptr);

    EXPECT_EQ(UnInitUsbDev(nullptr), 1);
    EXPECT_EQ(g_transport.watchWindow.load(), nullptr);
    EXPECT_EQ(g_transport.stopEvent.load(), nullptr);
    LbSimInfo info{};
    ASSERT_EQ(LbSimGetInfo(box, &info), 1);
    EXPECT_EQ(info.openHandles, 0);
    EXPECT_EQ(FindUsbDvice(1), 0);
    EXPECT_EQ(GetDecodeBuff(1), nullptr);
    EXPECT_TRUE(Events(LB_EVT_DEVICE_REMOVED).empty());
    EXPECT_EQ(UnInitUsbDev(nullptr), 0);

    ClearRecords();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(FindUsbDvice(1), 0);
    EXPECT_EQ(GetDecodeBuff(1), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Events(LB_EVT_DEVICE_INSERTED).size() == 1; }));
    EXPECT_EQ(Events(LB_EVT_DEVICE_INSERTED)[0].value, 1);  // the box keeps its slot
}

// The decoder lays its fixed 436-byte record over the block, whatever size the host asked for.
TEST_F(TransportOpenClose, ASmallDecodeBufferSizeStillGetsAWholeDecodeRecord) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(Open(nullptr, 16), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    LbDecodeBuffer* buffer = GetDecodeBuff(-3);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(g_transport.listHead.load()->decodeBufferSize, LB_DECODE_BUFFER_SIZE);
    std::memset(buffer, 0x5A, sizeof(LbDecodeBuffer));
    buffer->lastReceiveTick = 1;
}

TEST_F(TransportOpenClose, AnAbsurdDecodeBufferSizeDoesNotKeepDevicesFromOpening) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(Open(nullptr, INT32_MAX), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    EXPECT_GE(g_transport.listHead.load()->decodeBufferSize, LB_DECODE_BUFFER_SIZE);
}

TEST_F(TransportOpenClose, ClosingOnAnotherThreadLetsTheOwnerDestroyTheWindow) {
    int box = LbSimPlugBox(1);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());

    std::atomic<int> result{-1};
    std::thread closer([&] { result = UnInitUsbDev(nullptr); });
    ASSERT_TRUE(PumpUntil([&] { return result.load() != -1; }, 10000));
    closer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(g_transport.watchWindow.load(), nullptr);
    LbSimInfo info{};
    ASSERT_EQ(LbSimGetInfo(box, &info), 1);
    EXPECT_EQ(info.openHandles, 0);
}

// The owner may be the very thread that is stuck (unloading the library, say): closing
// elsewhere must return anyway, and the window goes once its thread dispatches again.
TEST_F(TransportOpenClose, ClosingOnAnotherThreadDoesNotHangOnAnIdleOwner) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    PlatWindow watch = g_transport.watchWindow.load();

    std::thread closer([] { EXPECT_EQ(UnInitUsbDev(nullptr), 1); });
    closer.join();  // without a single message dispatched here
    EXPECT_EQ(FindUsbDvice(0), 0);
    EXPECT_EQ(g_transport.watchWindow.load(), watch);

    ASSERT_TRUE(PumpUntil([] { return g_transport.watchWindow.load() == nullptr; }));
    EXPECT_FALSE(PlatIsWindow(watch));
}

// After a close elsewhere left the window on an idle thread, a thread that opens afresh gets a
// window of its own; the old one ends itself once its thread dispatches again.
TEST_F(TransportOpenClose, AReopenOnAnotherThreadGetsAWindowOfItsOwn) {
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    PlatWindow left = g_transport.watchWindow.load();
    std::thread([] { UnInitUsbDev(nullptr); }).join();
    ASSERT_EQ(g_transport.watchWindow.load(), left);

    std::thread opener([&] {
        LbWindow host = LbCreateWindow(nullptr, nullptr);
        ASSERT_NE(InitUsbDev(LB_DECODE_BUFFER_SIZE, host, nullptr), nullptr);
        PlatWindow own = g_transport.watchWindow.load();
        EXPECT_NE(own, left);
        EXPECT_TRUE(PlatIsWindowOwner(own));
        EXPECT_TRUE(WaitForFirstDevice());
        EXPECT_EQ(UnInitUsbDev(nullptr), 1);
        EXPECT_FALSE(PlatIsWindow(own));
        LbDestroyWindow(host);
    });
    opener.join();

    EXPECT_TRUE(PlatIsWindow(left));
    ASSERT_TRUE(PumpUntil([&] { return !PlatIsWindow(left); }));
    EXPECT_EQ(g_transport.watchWindow.load(), nullptr);
}

// A close request that reaches the window after the transport was opened again is stale.
TEST_F(TransportOpenClose, AStaleCloseRequestLeavesAReopenedTransportAlone) {
    ASSERT_NE(Open(), nullptr);
    PumpFor(20);
    PlatWindow watch = g_transport.watchWindow.load();
    std::thread closer([] { UnInitUsbDev(nullptr); });
    closer.join();
    ASSERT_NE(Open(), nullptr);  // reuses the window that is still there
    EXPECT_EQ(g_transport.watchWindow.load(), watch);
    PumpFor(100);
    EXPECT_EQ(g_transport.watchWindow.load(), watch);
    ASSERT_NE(LbSimPlugBox(1), 0);
    ASSERT_TRUE(WaitForFirstDevice());
}

std::atomic<int> g_insertedAtOther{0};
intptr_t LINEBOX_CALL OtherHostProc(LbWindow, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == LINEBOX_EVENT_MESSAGE && wParam == LB_EVT_DEVICE_INSERTED) {
        ++g_insertedAtOther;
    }
    return 0;
}

// A fresh open that adopts the window a close on another thread left behind serves the window
// it was handed: the new open's host hears of the boxes, the closed one's does not.
TEST_F(TransportOpenClose, AReopenThatAdoptsTheLeftWindowPostsToItsOwnHostWindow) {
    ASSERT_NE(Open(), nullptr);
    PumpFor(20);
    PlatWindow watch = g_transport.watchWindow.load();
    std::thread closer([] { UnInitUsbDev(nullptr); });
    closer.join();
    g_insertedAtOther = 0;
    LbWindow other = LbCreateWindow(OtherHostProc, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(Open(other), nullptr);
    EXPECT_EQ(g_transport.watchWindow.load(), watch);
    EXPECT_EQ(g_hostWindow.load(), other);
    ASSERT_NE(LbSimPlugBox(1), 0);
    EXPECT_TRUE(PumpUntil([] { return g_insertedAtOther.load() == 1; }));
    EXPECT_TRUE(Events(LB_EVT_DEVICE_INSERTED).empty());
    EXPECT_EQ(UnInitUsbDev(nullptr), 1);
    PumpFor(20);
    LbDestroyWindow(other);
}

std::atomic<int> g_closeFromReader{-1};
std::atomic<int> g_openFromReader{-1};
std::atomic<LbWindow> g_readerTestHost{nullptr};

int LINEBOX_CALL CloseFromInside(int) {
    g_closeFromReader = UnInitUsbDev(nullptr);
    g_openFromReader =
        InitUsbDev(LB_DECODE_BUFFER_SIZE, g_readerTestHost.load(), nullptr) != nullptr ? 1 : 0;
    return 0;
}

// Host code runs on a reader thread (a trace callback under the decoder). Closing from there
// would wait for the thread itself: it is refused, and the reader goes on.
TEST_F(TransportOpenClose, OpeningOrClosingOnAReaderThreadIsRefused) {
    g_closeFromReader = -1;
    g_readerTestHost = host_;
    int box = LbSimPlugBox(1);
    ASSERT_NE(InitUsbDev(LB_DECODE_BUFFER_SIZE, host_, CloseFromInside), nullptr);
    ASSERT_TRUE(WaitForFirstDevice());
    const unsigned char frame[] = {0xFF, 0x01, 0x55};
    ASSERT_GT(LbSimFeedBytes(box, frame, sizeof frame, 0), 0);
    ASSERT_TRUE(PumpUntil([] { return g_closeFromReader.load() != -1; }));
    EXPECT_EQ(g_closeFromReader.load(), 0);
    EXPECT_EQ(g_openFromReader.load(), 0);
    EXPECT_NE(g_transport.stopEvent.load(), nullptr);
    EXPECT_EQ(g_transport.receiveCallback.load(), CloseFromInside);
    EXPECT_EQ(FindUsbDvice(0), 1);
    EXPECT_EQ(UnInitUsbDev(nullptr), 1);
}

}  // namespace
