// SPDX-License-Identifier: MIT
#include "tests/e2e/host_session.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// The library picks its trace channel at its first line, so the file is named before any test
// runs: one file per process, removed when the process ends.
class ProcessTraceFile {
public:
    ProcessTraceFile() {
        char pattern[] = "/tmp/linebox-e2e-trace-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            folder_ = pattern;
            path_ = folder_ + "/trace.log";
            setenv("LINEBOX_TRACE", path_.c_str(), 1);
        }
    }
    ~ProcessTraceFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ProcessTraceFile(const ProcessTraceFile&) = delete;
    ProcessTraceFile& operator=(const ProcessTraceFile&) = delete;

    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string folder_;
    std::string path_;
};

ProcessTraceFile g_traceFile;

// Only the test thread dispatches, so the window procedure needs no lock.
std::vector<HostEvent> g_events;

bool CarriesNumber(uintptr_t code) {
    return code == LB_EVT_INCOMING_CALL || code == LB_EVT_MISSED_CALL_UPLOAD ||
           code == LB_EVT_ANSWERED_CALL_UPLOAD || code == LB_EVT_DIALLED_NUMBER_UPLOAD;
}

// As a host does it: the number is fetched while the event is handled.
intptr_t LINEBOX_CALL HostProc(LbWindow window, uint32_t message, uintptr_t wParam,
                               intptr_t lParam) {
    if (message == LINEBOX_EVENT_MESSAGE) {
        HostEvent event{window, wParam, lParam, HostClock::now(), {}};
        if (CarriesNumber(wParam)) {
            unsigned char number[129] = {};
            int length = ReadCallId(number);
            if (length > 0 && length <= 128) {
                event.number.assign(reinterpret_cast<const char*>(number),
                                    static_cast<size_t>(length));
            }
        }
        g_events.push_back(event);
    }
    return 0;
}

struct BoxIdentity {
    uint16_t vendor;
    uint16_t product;
    uint16_t usagePage;
};

constexpr BoxIdentity kBoxes[] = {
    {0x04D9, 0xE002, 0xFF00},
    {0x04D9, 0x2832, 0xFF00},
    {0x0C76, 0x1685, 0x000C},
    {0x2488, 0x8001, 0xFF01},
};

}  // namespace

void HostSession::SetUp() {
    unsetenv("SW_VER_PHONE_DEV");
    LbSimReset();
    g_events.clear();
    host_ = CreateHostWindow();
    ASSERT_NE(host_, nullptr);
}

LbWindow HostSession::CreateHostWindow() {
    return LbCreateWindow(HostProc, nullptr);
}

void HostSession::TearDown() {
    if (claimed_) {
        End();
    }
    PumpFor(20);
    LbDestroyWindow(host_);
    LbSimReset();
    unsetenv("SW_VER_PHONE_DEV");
}

int HostSession::Start(LbWindow window) {
    startedAt_ = HostClock::now();
    int result = InitQKUsb(0, window != nullptr ? window : host_);
    if (result != -1) {
        claimed_ = true;
    }
    return result;
}

void HostSession::End() {
    EndQKUsb();
    claimed_ = false;
}

void HostSession::PumpFor(int milliseconds) {
    PumpUntil([] { return false; }, milliseconds);
}

bool HostSession::PumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    HostClock::time_point deadline = HostClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        HostClock::time_point now = HostClock::now();
        if (now >= deadline) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (LbWaitMessage(static_cast<uint32_t>(std::min<int64_t>(left.count() + 1, 10))) == 0) {
            continue;
        }
        LbMessage message;
        while (LbPeekMessage(&message) == 1) {
            if (message.message != LB_WM_QUIT) {
                LbDispatchMessage(&message);
            }
        }
    }
    return true;
}

bool HostSession::PumpUntilEvents(uintptr_t code, size_t count, int timeoutMs) {
    return PumpUntil([&] { return Events(code).size() >= count; }, timeoutMs);
}

std::vector<HostEvent> HostSession::Events(uintptr_t code) const {
    std::vector<HostEvent> matching;
    for (const HostEvent& event : g_events) {
        if (event.code == code) {
            matching.push_back(event);
        }
    }
    return matching;
}

std::vector<intptr_t> HostSession::Values(uintptr_t code) const {
    std::vector<intptr_t> values;
    for (const HostEvent& event : Events(code)) {
        values.push_back(event.value);
    }
    return values;
}

const std::vector<HostEvent>& HostSession::AllEvents() const {
    return g_events;
}

void HostSession::ClearEvents() {
    g_events.clear();
}

size_t HostSession::TraceMark() {
    return g_traceFile.Contents().size();
}

int HostSession::TraceLinesSince(size_t mark, const std::string& line) {
    std::string text = g_traceFile.Contents();
    int count = 0;
    size_t at = std::min(mark, text.size());
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        count += text.compare(at, end - at, line) == 0 ? 1 : 0;
        at = end;
    }
    return count;
}

int ReplugBox(int model, const std::string& path) {
    const BoxIdentity& box = kBoxes[model - 1];
    return LbSimPlug(box.vendor, box.product, box.usagePage, path.c_str(), model, 0, 0);
}

std::string BoxPath(int id) {
    char path[LB_SIM_MAX_PATH] = {};
    return LbSimGetPath(id, path, sizeof path) > 0 ? std::string(path) : std::string();
}

std::vector<std::vector<unsigned char>> TakeOutput(int id) {
    std::vector<std::vector<unsigned char>> reports;
    LbSimOutputReport taken[64];
    int count = LbSimTakeOutput(id, taken, 64);
    for (int i = 0; i < count; ++i) {
        uint32_t length = std::min<uint32_t>(taken[i].length, LB_SIM_MAX_REPORT);
        reports.emplace_back(taken[i].data, taken[i].data + length);
    }
    return reports;
}
