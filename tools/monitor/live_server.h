// The live page: a small HTTP server on its own threads serving one page, the call log as JSON,
// the box's events as Server-Sent Events, and the dial request.
#pragma once

#include <string>

struct LiveServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;         // 0: any free port
    std::string token;    // a dial needs it
    std::string logPath;  // the call log to read; "" when there is none
    // Sends the dial command; returns SendCmd's result (1 sent). Called on a server thread.
    int (*dial)(const std::string& digits) = nullptr;
};

struct LiveServer;

// Starts listening. Returns null with `message` set when the address cannot be had.
LiveServer* StartLiveServer(const LiveServerSettings& settings, std::string* message);
int LiveServerPort(const LiveServer* server);

// Sends `json` as the SSE event `name` ("event", "state", "call", "name": a caller's
// name stored from a page) to every open page.
void PublishToPages(LiveServer* server, const char* name, const std::string& json);
// The state a page gets first when it connects.
void SetPageState(LiveServer* server, const std::string& json);
// Waits until a page has connected, at most `ms`. Returns false when the wait was ended by
// ReleasePages or the stop, true otherwise.
bool WaitForPage(LiveServer* server, int ms);
// Ends every wait for a page and every page's stream, ahead of the stop.
void ReleasePages(LiveServer* server);
void StopLiveServer(LiveServer* server);

// Builds the call row's JSON for `callId`, "" when the log has no such row.
std::string CallJsonFromLog(LiveServer* server, long long callId);
