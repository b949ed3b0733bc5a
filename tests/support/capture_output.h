// SPDX-License-Identifier: MIT
// Test fixtures that capture what the library writes to the debugger output and posts to
// windows, and that control the millisecond tick.
#ifndef LINEBOX_TESTS_SUPPORT_CAPTURE_OUTPUT_H
#define LINEBOX_TESTS_SUPPORT_CAPTURE_OUTPUT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

struct PostedMessage {
    PlatWindow window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Replaces the replaceable platform calls for the life of the object, and restores them.
class PlatformCapture {
public:
    PlatformCapture();
    ~PlatformCapture();
    PlatformCapture(const PlatformCapture&) = delete;
    PlatformCapture& operator=(const PlatformCapture&) = delete;

    std::vector<std::string> DebugLines();  // one entry per output call
    std::string DebugText();                // all output calls joined
    std::vector<PostedMessage> Posted();
    std::string StandardOutput();
    void Clear();

    // The tick the library sees; advanced only by the test.
    void SetTick(uint32_t tick);
    void AdvanceTick(uint32_t ms);
    void SetLocalTime(int month, int day, int hour, int minute);
    // Windows for which isWindow answers nonzero (default: every non-null handle).
    void SetIsWindowResult(int result);

private:
    PlatformCalls saved_;
};

#endif  // LINEBOX_TESTS_SUPPORT_CAPTURE_OUTPUT_H
