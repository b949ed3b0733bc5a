// SPDX-License-Identifier: MIT
// Why a start was refused: each cause as LbLastError and as the thread's last error, what a
// host prints when InitQKUsb gives 0 or -1.
#include <atomic>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "tests/e2e/host_session.h"

namespace {

using StartError = HostSession;

void ExpectCause(int result, int expectedResult, uint32_t cause, const char* what) {
    uint32_t threadError = PlatGetLastError();  // first: any later call may change it
    EXPECT_EQ(result, expectedResult) << what;
    EXPECT_EQ(threadError, cause) << what;
    EXPECT_EQ(LbLastError(), cause) << what;
}

TEST_F(StartError, EachRefusalNamesItsCause) {
    int result = InitQKUsb(0, nullptr);
    ExpectCause(result, 0, LB_START_NO_WINDOW, "null window");
    EndQKUsb();

    LbWindow gone = CreateHostWindow();
    LbDestroyWindow(gone);
    result = InitQKUsb(0, gone);
    ExpectCause(result, 0, LB_START_NO_WINDOW, "destroyed window");
    EndQKUsb();

    PlatFaultArm(1, PLAT_FAULT_EVENT);
    result = InitQKUsb(0, host_);
    PlatFaultDisarm();
    ExpectCause(result, 0, LB_START_NO_RESOURCES, "no stop event");
    EndQKUsb();

    bool existed = true;
    PlatHandle other = PlatCreateNamedMutex("eTavloBoxMutex", &existed);
    ASSERT_NE(other, nullptr);
    result = InitQKUsb(0, host_);
    ExpectCause(result, -1, LB_START_CLAIMED, "claim held elsewhere");
    PlatCloseHandle(other);

    result = Start();
    ExpectCause(result, 1, LB_START_OK, "started");
    result = InitQKUsb(0, host_);
    ExpectCause(result, -1, LB_START_ALREADY_STARTED, "started twice");
    EXPECT_EQ(LbLastError(), static_cast<uint32_t>(LB_START_ALREADY_STARTED));
}

std::atomic<LbHandle> g_nestedHandle{reinterpret_cast<LbHandle>(1)};
std::atomic<uint32_t> g_nestedError{0};
LbWindow g_nestedWindow = nullptr;

int LINEBOX_CALL OpenFromReader(const unsigned char*, int) {
    LbHandle handle = InitUsbDev(LB_DECODE_BUFFER_SIZE, g_nestedWindow, nullptr);
    g_nestedError.store(PlatGetLastError());
    g_nestedHandle.store(handle);
    return 0;
}

TEST_F(StartError, AnOpenFromALibraryThreadIsRefusedAsSuch) {
    int box = LbSimPlugBox(1);
    ASSERT_GT(box, 0);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(PumpUntilEvents(LB_EVT_DEVICE_INSERTED, 1));
    g_nestedWindow = host_;
    SetTraceLogCallback(OpenFromReader, nullptr);
    ASSERT_EQ(LbSimSendRing(box), 1);
    bool called = PumpUntil([] { return g_nestedHandle.load() != reinterpret_cast<LbHandle>(1); });
    SetTraceLogCallback(nullptr, nullptr);
    ASSERT_TRUE(called);
    EXPECT_EQ(g_nestedHandle.load(), nullptr);
    EXPECT_EQ(g_nestedError.load(), static_cast<uint32_t>(LB_START_LIBRARY_THREAD));
}

}  // namespace
