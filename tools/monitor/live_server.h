// SPDX-License-Identifier: MIT
// The live page: a small event-driven HTTP server (libmicrohttpd, one thread polling every
// connection with epoll) serving one page, the call log as JSON and CSV, the box's state and
// events as Server-Sent Events, and the dial request. Everything needs the token.
#pragma once

#include <cstdint>
#include <string>

#include "tools/monitor/call_events.h"

struct LiveServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;         // 0: any free port
    std::string token;    // every request needs it (once in the address, then as a cookie)
    std::string logPath;  // the call log to read; "" when there is none
    // Sends the dial command; returns SendCmd's result (1 sent). Called on the server's thread.
    int (*dial)(const std::string& digits) = nullptr;
};

struct LiveServer;

// Starts listening. Returns null with `message` set when the address cannot be had. Start it
// after the signal mask is set: its threads take the mask they are started with.
LiveServer* StartLiveServer(const LiveServerSettings& settings, std::string* message);
int LiveServerPort(const LiveServer* server);

// Sends `json` as the SSE event `name` ("event", "call", "name": a caller's name stored from a
// page) to every open page.
void PublishToPages(LiveServer* server, const char* name, const std::string& json);
// The box's state: every open page gets it when it changes (a ring also lapses by itself,
// kRingingLapseMs after the last one), and a page that connects gets it first.
void SetPageState(LiveServer* server, const BoxState& state);
// The state as the page gets it at host time `nowMs`.
std::string PageStateJson(const BoxState& state, int64_t nowMs);
// Waits until a page has connected, at most `ms`. Returns false when the wait was ended by
// ReleasePages or the stop, true otherwise.
bool WaitForPage(LiveServer* server, int ms);
// Ends every wait for a page and every page's stream, ahead of the stop.
void ReleasePages(LiveServer* server);
void StopLiveServer(LiveServer* server);
// Live streams open now (for tests and the benchmark).
int OpenPageStreams(LiveServer* server);

// Builds the call row's JSON for `callId`, "" when the log has no such row.
std::string CallJsonFromLog(LiveServer* server, long long callId);
