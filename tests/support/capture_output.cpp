// SPDX-License-Identifier: MIT
#include "tests/support/capture_output.h"

#include <atomic>

namespace {

std::mutex g_lock;
std::vector<std::string> g_debug;
std::vector<PostedMessage> g_posted;
std::string g_stdout;
std::atomic<uint32_t> g_tick{0};
PlatLocalTime g_localTime = {12, 25, 14, 30};
std::atomic<int> g_isWindow{1};

uint32_t FakeTick() {
    return g_tick.load();
}
void FakeDebug(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_debug.emplace_back(text);
}
void FakeStdout(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_stdout += text;
}
int FakePost(PlatWindow w, uint32_t m, uintptr_t wp, intptr_t lp) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_posted.push_back({w, m, wp, lp});
    return 1;
}
int FakeIsWindow(PlatWindow w) {
    return w != nullptr ? g_isWindow.load() : 0;
}
void FakeLocalTime(PlatLocalTime* out) {
    std::lock_guard<std::mutex> hold(g_lock);
    *out = g_localTime;
}

}  // namespace

PlatformCapture::PlatformCapture() : saved_(g_platformCalls) {
    Clear();
    g_tick = 0;
    g_isWindow = 1;
    g_platformCalls = {FakeTick,     FakeDebug,     FakeStdout, FakePost,
                       FakeIsWindow, FakeLocalTime, nullptr};
}

PlatformCapture::~PlatformCapture() {
    g_platformCalls = saved_;
}

std::vector<std::string> PlatformCapture::DebugLines() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_debug;
}

std::string PlatformCapture::DebugText() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string all;
    for (const auto& line : g_debug) {
        all += line;
    }
    return all;
}

std::vector<PostedMessage> PlatformCapture::Posted() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_posted;
}

std::string PlatformCapture::StandardOutput() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_stdout;
}

void PlatformCapture::Clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_debug.clear();
    g_posted.clear();
    g_stdout.clear();
}

void PlatformCapture::SetTick(uint32_t tick) {
    g_tick = tick;
}
void PlatformCapture::AdvanceTick(uint32_t ms) {
    g_tick += ms;
}
void PlatformCapture::SetLocalTime(int month, int day, int hour, int minute) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_localTime = {month, day, hour, minute};
}
void PlatformCapture::SetIsWindowResult(int result) {
    g_isWindow = result;
}
