// SPDX-License-Identifier: MIT
// Events and waits: setting and resetting, names, the waits' answers and lower bounds, and
// the refusals every backend makes with ERROR_INVALID_PARAMETER.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/contract/contract.h"

namespace {

struct HandleCloser {
    PlatHandle handle;
    ~HandleCloser() {
        if (handle != nullptr) {
            PlatCloseHandle(handle);
        }
    }
};

// The most handles one wait takes (MAXIMUM_WAIT_OBJECTS on Windows).
constexpr int kMostWaitHandles = 64;

// Waits are checked by lower bounds only: a wait of kWaitMs lasts at least kWaitMs less what
// the system's timer may take off (Windows ends waits on its tick, up to 10 ms early).
constexpr uint32_t kWaitMs = 50;
#if defined(_WIN32)
constexpr int64_t kShortestWaitUs = (kWaitMs - 10) * 1000;
#else
constexpr int64_t kShortestWaitUs = (kWaitMs - 1) * 1000;
#endif

int64_t ElapsedUs(int64_t since) {
    return (PlatPerformanceCounter() - since) * 1'000'000 / PlatPerformanceFrequency();
}

CONTRACT_CASE(Event, ManualResetStaysSetUntilReset) {
    HandleCloser event{PlatCreateEvent(nullptr)};
    CONTRACT_REQUIRE(event.handle != nullptr);
    CONTRACT_CHECK(!PlatEventIsSet(event.handle));
    CONTRACT_CHECK(PlatSetEvent(event.handle));
    CONTRACT_CHECK(PlatSetEvent(event.handle));
    CONTRACT_CHECK(PlatEventIsSet(event.handle));
    CONTRACT_CHECK(PlatEventIsSet(event.handle));  // a look does not clear it
    CONTRACT_EQ(0, PlatWaitAny(&event.handle, 1, 0));
    CONTRACT_EQ(0, PlatWaitAny(&event.handle, 1, 0));  // nor does a wait
    CONTRACT_CHECK(PlatResetEvent(event.handle));
    CONTRACT_CHECK(!PlatEventIsSet(event.handle));
    CONTRACT_CHECK(PlatResetEvent(event.handle));  // resetting a clear event is fine
    CONTRACT_EQ(int{PLAT_WAIT_TIMEOUT}, PlatWaitAny(&event.handle, 1, 0));
}

CONTRACT_CASE(Event, NamedEventsShareOneObjectUntilLastClose) {
    PlatSetLastError(0);
    PlatHandle first = PlatCreateEvent("lineboxContractSharedEvent");
    CONTRACT_REQUIRE(first != nullptr);
    CONTRACT_EQ(uint32_t{PLAT_ERROR_SUCCESS}, PlatGetLastError());
    PlatHandle second = PlatCreateEvent("lineboxContractSharedEvent");
    CONTRACT_REQUIRE(second != nullptr);
    CONTRACT_CHECK(first != second);
    CONTRACT_EQ(uint32_t{PLAT_ERROR_ALREADY_EXISTS}, PlatGetLastError());
    CONTRACT_CHECK(PlatSetEvent(first));
    CONTRACT_CHECK(PlatEventIsSet(second));
    CONTRACT_CHECK(PlatCloseHandle(first));
    CONTRACT_CHECK(PlatEventIsSet(second));  // still alive through the second handle
    CONTRACT_CHECK(PlatCloseHandle(second));

    PlatHandle fresh = PlatCreateEvent("lineboxContractSharedEvent");
    CONTRACT_EQ(uint32_t{PLAT_ERROR_SUCCESS}, PlatGetLastError());
    CONTRACT_CHECK(!PlatEventIsSet(fresh));
    PlatCloseHandle(fresh);
}

CONTRACT_CASE(Event, NullHandlesAreRefused) {
    CONTRACT_CHECK(!PlatSetEvent(nullptr));
    CONTRACT_CHECK(!PlatResetEvent(nullptr));
    CONTRACT_CHECK(!PlatEventIsSet(nullptr));
    CONTRACT_CHECK(!PlatCloseHandle(nullptr));
    CONTRACT_CHECK(!PlatResumeThread(nullptr));
    CONTRACT_CHECK(!PlatThreadHasEnded(nullptr));
    CONTRACT_CHECK(!PlatJoinThread(nullptr, 0));
}

// Every refusal of a null handle or missing argument leaves ERROR_INVALID_PARAMETER, so that
// callers can report the same code on every backend.
CONTRACT_CASE(Refusals, LeaveInvalidParameter) {
    struct Refusal {
        const char* call;
        bool (*refused)();
    };
    static const Refusal kRefusals[] = {
        {"PlatSetEvent", [] { return !PlatSetEvent(nullptr); }},
        {"PlatResetEvent", [] { return !PlatResetEvent(nullptr); }},
        {"PlatEventIsSet", [] { return !PlatEventIsSet(nullptr); }},
        {"PlatDuplicateEvent", [] { return PlatDuplicateEvent(nullptr) == nullptr; }},
        {"PlatCloseHandle", [] { return !PlatCloseHandle(nullptr); }},
        {"PlatWaitAny", [] { return PlatWaitAny(nullptr, 1, 0) == PLAT_WAIT_FAILED; }},
        {"PlatCreateWaitSet", [] { return PlatCreateWaitSet(nullptr, 1) == nullptr; }},
        {"PlatCreateWaitSet with a null member",
         [] {
             PlatHandle none = nullptr;
             return PlatCreateWaitSet(&none, 1) == nullptr;
         }},
        {"PlatWaitSetWait", [] { return PlatWaitSetWait(nullptr, 0) == PLAT_WAIT_FAILED; }},
        {"PlatWaitSetAnySet", [] { return !PlatWaitSetAnySet(nullptr, 0); }},
        {"PlatCreateThread",
         [] { return PlatCreateThread(nullptr, nullptr, 0, false) == nullptr; }},
        {"PlatResumeThread", [] { return !PlatResumeThread(nullptr); }},
        {"PlatThreadHasEnded", [] { return !PlatThreadHasEnded(nullptr); }},
        {"PlatJoinThread", [] { return !PlatJoinThread(nullptr, 0); }},
        {"PlatHidAttributes", [] { return !PlatHidAttributes(nullptr, nullptr, nullptr); }},
        {"PlatHidUsagePage", [] { return !PlatHidUsagePage(nullptr, nullptr); }},
        {"PlatFinishTransfer", [] { return !PlatFinishTransfer(nullptr, nullptr, nullptr); }},
    };
    for (const Refusal& refusal : kRefusals) {
        PlatSetLastError(PLAT_ERROR_SUCCESS);
        if (!refusal.refused()) {
            CONTRACT_FAIL(std::string(refusal.call) + " was not refused");
        } else if (PlatGetLastError() != PLAT_ERROR_INVALID_PARAMETER) {
            CONTRACT_FAIL(std::string(refusal.call) + " left " +
                          std::to_string(PlatGetLastError()));
        }
    }
}

CONTRACT_CASE(WaitAny, ReturnsFirstSignalledIndex) {
    HandleCloser a{PlatCreateEvent(nullptr)};
    HandleCloser b{PlatCreateEvent(nullptr)};
    HandleCloser c{PlatCreateEvent(nullptr)};
    PlatHandle all[] = {a.handle, b.handle, c.handle};
    PlatSetEvent(c.handle);
    CONTRACT_EQ(2, PlatWaitAny(all, 3, PLAT_INFINITE));
    CONTRACT_EQ(2, PlatWaitAny(all, 3, 0));
    PlatSetEvent(b.handle);
    CONTRACT_EQ(1, PlatWaitAny(all, 3, 0));
}

CONTRACT_CASE(WaitAny, RefusesBadArguments) {
    HandleCloser a{PlatCreateEvent(nullptr)};
    PlatSetEvent(a.handle);
    PlatHandle withNull[] = {a.handle, nullptr};
    std::vector<PlatHandle> tooMany(kMostWaitHandles + 1, a.handle);
    CONTRACT_EQ(int{PLAT_WAIT_FAILED}, PlatWaitAny(withNull, 2, 0));
    CONTRACT_EQ(int{PLAT_WAIT_FAILED}, PlatWaitAny(nullptr, 1, 0));
    CONTRACT_EQ(int{PLAT_WAIT_FAILED}, PlatWaitAny(&a.handle, 0, 0));
    CONTRACT_EQ(int{PLAT_WAIT_FAILED}, PlatWaitAny(tooMany.data(), kMostWaitHandles + 1, 0));
    CONTRACT_EQ(0, PlatWaitAny(tooMany.data(), kMostWaitHandles, 0));
}

CONTRACT_CASE(WaitAny, TimeoutWaitsAtLeastTheTime) {
    HandleCloser a{PlatCreateEvent(nullptr)};
    int64_t before = PlatPerformanceCounter();
    CONTRACT_EQ(int{PLAT_WAIT_TIMEOUT}, PlatWaitAny(&a.handle, 1, kWaitMs));
    CONTRACT_CHECK(ElapsedUs(before) >= kShortestWaitUs);
}

CONTRACT_CASE(WaitAny, WakesWhenAnotherThreadSets) {
    HandleCloser stop{PlatCreateEvent(nullptr)};
    HandleCloser other{PlatCreateEvent(nullptr)};
    PlatHandle both[] = {other.handle, stop.handle};
    std::thread setter([&] {
        PlatSleep(20);
        PlatSetEvent(stop.handle);
    });
    CONTRACT_EQ(1, PlatWaitAny(both, 2, PLAT_INFINITE));
    setter.join();
}

// A wait set answers as PlatWaitAny does, and keeps doing so as its handles change between
// waits.
struct WaitSetCloser {
    PlatWaitSet set;
    ~WaitSetCloser() { PlatDestroyWaitSet(set); }
};

CONTRACT_CASE(WaitSet, GivesTheLowestSignalledIndexAtEveryWait) {
    HandleCloser a{PlatCreateEvent(nullptr)};
    HandleCloser b{PlatCreateEvent(nullptr)};
    HandleCloser c{PlatCreateEvent(nullptr)};
    PlatHandle all[] = {a.handle, b.handle, c.handle};
    WaitSetCloser set{PlatCreateWaitSet(all, 3)};
    CONTRACT_REQUIRE(set.set != nullptr);
    CONTRACT_EQ(int{PLAT_WAIT_TIMEOUT}, PlatWaitSetWait(set.set, 0));
    PlatSetEvent(c.handle);
    CONTRACT_EQ(2, PlatWaitSetWait(set.set, 0));
    PlatSetEvent(b.handle);
    CONTRACT_EQ(1, PlatWaitSetWait(set.set, 0));
    PlatResetEvent(b.handle);
    CONTRACT_EQ(2, PlatWaitSetWait(set.set, 0));
    PlatResetEvent(c.handle);
    CONTRACT_EQ(int{PLAT_WAIT_TIMEOUT}, PlatWaitSetWait(set.set, 0));
}

// Asked whether one of its events from an index on is set, a set answers as PlatEventIsSet of
// each would, and leaves them as they are.
CONTRACT_CASE(WaitSet, TellsWhetherAnEventFromAnIndexOnIsSet) {
    HandleCloser a{PlatCreateEvent(nullptr)};
    HandleCloser b{PlatCreateEvent(nullptr)};
    HandleCloser c{PlatCreateEvent(nullptr)};
    PlatHandle all[] = {a.handle, b.handle, c.handle};
    WaitSetCloser set{PlatCreateWaitSet(all, 3)};
    CONTRACT_REQUIRE(set.set != nullptr);
    PlatSetEvent(a.handle);
    CONTRACT_CHECK(PlatWaitSetAnySet(set.set, 0));
    CONTRACT_CHECK(!PlatWaitSetAnySet(set.set, 1));
    PlatSetEvent(c.handle);
    CONTRACT_CHECK(PlatWaitSetAnySet(set.set, 1));
    CONTRACT_CHECK(PlatWaitSetAnySet(set.set, 2));
    CONTRACT_CHECK(!PlatWaitSetAnySet(set.set, 3));
    CONTRACT_CHECK(PlatEventIsSet(c.handle));
    PlatResetEvent(c.handle);
    CONTRACT_CHECK(!PlatWaitSetAnySet(set.set, 1));
}

CONTRACT_CASE(WaitSet, WaitsAtLeastTheTimeAndWakesWhenAnotherThreadSets) {
    HandleCloser other{PlatCreateEvent(nullptr)};
    HandleCloser stop{PlatCreateEvent(nullptr)};
    PlatHandle both[] = {other.handle, stop.handle};
    WaitSetCloser set{PlatCreateWaitSet(both, 2)};
    CONTRACT_REQUIRE(set.set != nullptr);
    int64_t before = PlatPerformanceCounter();
    CONTRACT_EQ(int{PLAT_WAIT_TIMEOUT}, PlatWaitSetWait(set.set, kWaitMs));
    CONTRACT_CHECK(ElapsedUs(before) >= kShortestWaitUs);
    std::thread setter([&] {
        PlatSleep(20);
        PlatSetEvent(stop.handle);
    });
    CONTRACT_EQ(1, PlatWaitSetWait(set.set, PLAT_INFINITE));
    setter.join();
}

}  // namespace
