// SPDX-License-Identifier: MIT
// A key-3 box is decoded on the thread that started the library, and the decoding runs the
// host's receive-trace callback there. What a host may do in that callback: wait for another
// of its threads that calls into the library, or pump its messages (a dialog shown from the
// callback does). The library must neither wait for itself nor decode a box inside its own
// decoding.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/library_state.h"
#include "decode/receive_callback.h"
#include "platform/platform.h"
#include "tests/e2e/host_session.h"
#include "transport/device_events.h"
#include "transport/transport_state.h"

namespace {

using std::chrono::milliseconds;

// How long a callback waits for the library before the test counts it as hung.
constexpr milliseconds kHarnessLimit(5000);
// How long a pumping callback dispatches messages.
constexpr milliseconds kPumpInCallback(400);

// A thread stuck on itself cannot be freed from outside: the process ends with a failure
// once the limit has passed.
class HangGuard {
public:
    explicit HangGuard(milliseconds limit)
        : watcher_([this, limit] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!done_.wait_for(hold, limit * 4, [this] { return finished_; })) {
                  std::fprintf(stderr, "hung: the test thread did not come back\n");
                  std::_Exit(1);
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            finished_ = true;
        }
        done_.notify_one();
        watcher_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

// Shared with the callbacks, which are plain functions.
std::atomic<int> g_traceCalls{0};
std::atomic<bool> g_callbackDone{false};
std::atomic<LbWindow> g_hostWindow{nullptr};
std::atomic<bool> g_otherDone{false};
std::atomic<bool> g_otherOpened{false};
std::atomic<bool> g_otherInTime{false};
std::thread g_other;
std::atomic<int> g_box{0};

void DispatchFor(milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        LbMessage message;
        if (LbPeekMessage(&message) == 1) {
            if (message.message != LB_WM_QUIT) {
                LbDispatchMessage(&message);
            }
        } else {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
}

class Model3TraceCallback : public HostSession {
protected:
    void SetUp() override {
        HostSession::SetUp();
        g_traceCalls = 0;
        g_callbackDone = false;
        g_hostWindow = host_;
        StartWithOneBox();
    }
    void StartWithOneBox() {
        box_ = LbSimPlugBox(3);
        ASSERT_NE(box_, 0);
        g_box = box_;
        ASSERT_EQ(Start(), 1);
        ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
        ASSERT_EQ(LbSimWaitReading(box_, 5000), 1);
        PumpFor(100);
        ClearEvents();
    }
    void TearDown() override {
        SetTraceLogCallback(nullptr, nullptr);
        HostSession::TearDown();
    }

    // Sets the callback and feeds one ringing frame; true once the callback has returned and
    // the ring has reached the host.
    bool RingThrough(LbTraceCallback callback) {
        SetTraceLogCallback(callback, nullptr);
        const unsigned char ring[] = {0xFF, 0x01, 0xE5};
        if (LbSimFeedBytes(box_, ring, sizeof ring, 0) <= 0) {
            return false;
        }
        bool rang = PumpUntil([] { return g_callbackDone.load(); }, 4 * kHarnessLimit.count()) &&
                    PumpUntilEvents(LB_EVT_RINGING, 1);
        SetTraceLogCallback(nullptr, nullptr);
        return rang;
    }

    int box_ = 0;
};

// The callback waits for another host thread that opens the transport again (which needs the
// transport's management of its devices).
int LINEBOX_CALL WaitForAnOpenElsewhere(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    g_other = std::thread([] {
        g_otherOpened =
            InitUsbDev(LB_DECODE_BUFFER_SIZE, g_hostWindow.load(), ReceiveCallback) != nullptr;
        g_otherDone = true;
    });
    auto deadline = std::chrono::steady_clock::now() + kHarnessLimit;
    while (!g_otherDone.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    g_otherInTime = g_otherDone.load();
    // Joined by the test: an open still waiting here would wait for this callback.
    g_callbackDone = true;
    return 0;
}

TEST_F(Model3TraceCallback, WaitingForAnotherThreadThatOpensTheTransportDoesNotHang) {
    g_otherDone = false;
    g_otherOpened = false;
    g_otherInTime = false;
    EXPECT_TRUE(RingThrough(WaitForAnOpenElsewhere));
    ASSERT_TRUE(g_other.joinable());
    g_other.join();
    EXPECT_TRUE(g_otherInTime.load()) << "the other thread's open waited for the callback";
    EXPECT_TRUE(g_otherOpened.load());
}

// The callback pumps while a box comes or goes: the detection that follows must not run inside
// the decoding (a removal of the box being decoded would wait for the decoding's own hold on
// it), and it is not lost.
struct PlugChange {
    const char* name;
    void (*change)();
    uintptr_t event;
    int boxesAfter;
};

std::atomic<void (*)()> g_change{nullptr};

int LINEBOX_CALL PumpWhileBoxesChange(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    g_change.load()();
    DispatchFor(kPumpInCallback);
    g_callbackDone = true;
    return 0;
}

TEST_F(Model3TraceCallback, PumpingWhileBoxesComeAndGoNeitherHangsNorLosesTheChange) {
    const PlugChange changes[] = {
        {"another box plugged", [] { LbSimPlugBox(1); }, LB_EVT_DEVICE_INSERTED, 2},
        {"the decoded box unplugged", [] { LbSimUnplug(g_box.load()); }, LB_EVT_DEVICE_REMOVED, 0},
    };
    for (const PlugChange& c : changes) {
        SCOPED_TRACE(c.name);
        HangGuard guard(kHarnessLimit);
        g_traceCalls = 0;
        g_callbackDone = false;
        g_change = c.change;
        EXPECT_TRUE(RingThrough(PumpWhileBoxesChange));
        EXPECT_TRUE(PumpUntilEvents(c.event, 1));
        PumpFor(300);
        EXPECT_EQ(Events(c.event).size(), 1u);
        int boxes = 0;
        for (int slot = FindNextUsbDvice(0); slot != 0; slot = FindNextUsbDvice(slot)) {
            ++boxes;
        }
        EXPECT_EQ(boxes, c.boxesAfter);
        // The next change starts from one box again.
        End();
        LbSimReset();
        ClearEvents();
        StartWithOneBox();
    }
}

// The callback pumps while the box sends its next frame: that frame is decoded after the one
// whose bytes the callback was shown, not inside its decoding and ahead of it.
int LINEBOX_CALL PumpWhileTheBoxSendsAgain(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    const unsigned char offHook[] = {0xFF, 0x01, 0xE7};
    LbSimFeedBytes(g_box.load(), offHook, sizeof offHook, 0);
    DispatchFor(kPumpInCallback);
    g_callbackDone = true;
    return 0;
}

TEST_F(Model3TraceCallback, PumpingWhileTheBoxSendsKeepsTheFramesInOrder) {
    HangGuard guard(kHarnessLimit);
    EXPECT_TRUE(RingThrough(PumpWhileTheBoxSendsAgain));
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_HANDSET_OFFHOOK, 1));
    PumpFor(100);
    std::vector<uintptr_t> codes;
    for (const HostEvent& event : AllEvents()) {
        codes.push_back(event.code);
    }
    EXPECT_EQ(codes, (std::vector<uintptr_t>{LB_EVT_RINGING, LB_EVT_HANDSET_OFFHOOK}));
    EXPECT_GE(g_traceCalls.load(), 2);
}

// The callback pumps while another host thread ends the library: the end waits for the
// decoding to let go of its box, and a release of device events dispatched meanwhile (a host's
// text read asks for one) must not wait for the end.
int LINEBOX_CALL PumpWhileTheLibraryEndsElsewhere(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    g_other = std::thread([] {
        EndQKUsb();
        g_otherDone = true;
    });
    // The end has begun once the transport's stop event is set.
    auto deadline = std::chrono::steady_clock::now() + kHarnessLimit;
    PlatHandle stop = g_libraryState.transportHandle.load();
    while (!PlatEventIsSet(stop) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    g_otherInTime = PlatEventIsSet(stop);
    PlatPostMessage(g_transport.watchWindow.load(), kDeviceEventsMessage, 0, 0);
    DispatchFor(kPumpInCallback);
    g_callbackDone = true;
    return 0;
}

TEST_F(Model3TraceCallback, PumpingWhileAnotherThreadEndsTheLibraryDoesNotHang) {
    HangGuard guard(kHarnessLimit);
    g_otherDone = false;
    g_otherInTime = false;
    EXPECT_TRUE(RingThrough(PumpWhileTheLibraryEndsElsewhere));
    EXPECT_TRUE(g_otherInTime.load()) << "the end never began";
    ASSERT_TRUE(g_other.joinable());
    g_other.join();
    EXPECT_TRUE(g_otherDone.load());
    EXPECT_EQ(FindNextUsbDvice(0), 0);
}

// The host ends the library without pumping while the box's frame waits to be decoded: the
// end decodes it as the box's last event, and the callback that decoding runs may wait for
// another host thread that calls into the transport, or pump meanwhile. The library's own
// management of its devices must not be held across it.
struct LastDecodeCase {
    const char* name;
    bool pump;
};

std::atomic<bool> g_pumpInCallback{false};

int LINEBOX_CALL WaitForACloseElsewhere(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    g_other = std::thread([] {
        UnInitUsbDev(nullptr);
        g_otherDone = true;
    });
    auto deadline = std::chrono::steady_clock::now() + kHarnessLimit;
    while (!g_otherDone.load() && std::chrono::steady_clock::now() < deadline) {
        if (g_pumpInCallback.load()) {
            DispatchFor(milliseconds(1));
        } else {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    g_otherInTime = g_otherDone.load();
    g_callbackDone = true;
    return 0;
}

bool WaitForQueuedBytes() {
    auto deadline = std::chrono::steady_clock::now() + kHarnessLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        DeviceRecord* record = g_transport.listHead.load();
        if (record != nullptr && GetQunueUsed(record->receiveQueue) > 0) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

TEST_F(Model3TraceCallback, TheLastDecodeOfAnEndRunsTheCallbackWithoutHoldingTheDevices) {
    const LastDecodeCase cases[] = {{"waiting", false}, {"pumping", true}};
    for (const LastDecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HangGuard guard(kHarnessLimit);
        g_traceCalls = 0;
        g_callbackDone = false;
        g_otherDone = false;
        g_otherInTime = false;
        g_pumpInCallback = c.pump;
        SetTraceLogCallback(WaitForACloseElsewhere, nullptr);
        const unsigned char ring[] = {0xFF, 0x01, 0xE5};
        ASSERT_GT(LbSimFeedBytes(box_, ring, sizeof ring, 0), 0);
        ASSERT_TRUE(WaitForQueuedBytes());
        End();
        ASSERT_TRUE(g_callbackDone.load()) << "the end did not decode the queued frame";
        ASSERT_TRUE(g_other.joinable());
        g_other.join();
        SetTraceLogCallback(nullptr, nullptr);
        EXPECT_TRUE(g_otherInTime.load()) << "the other thread waited for the callback";
        // The frame still reaches the host after the end.
        EXPECT_TRUE(PumpUntilEvents(LB_EVT_RINGING, 1));
        LbSimReset();
        ClearEvents();
        StartWithOneBox();
    }
}

// A command from inside the callback goes out on this thread: the box's writer needs nothing
// that the decoding holds.
std::atomic<int> g_sendResult{-1};

int LINEBOX_CALL SendFromTrace(const unsigned char*, int) {
    if (g_traceCalls++ != 0) {
        return 0;
    }
    const unsigned char digits[] = {'1', '2', '#'};
    g_sendResult = SendCmd(LB_CMD_DIAL, sizeof digits, digits);
    g_callbackDone = true;
    return 0;
}

TEST_F(Model3TraceCallback, ACommandFromTheCallbackGoesOut) {
    HangGuard guard(kHarnessLimit);
    g_sendResult = -1;
    TakeOutput(box_);
    EXPECT_TRUE(RingThrough(SendFromTrace));
    EXPECT_EQ(g_sendResult.load(), 1);
    EXPECT_FALSE(TakeOutput(box_).empty());
}

}  // namespace
