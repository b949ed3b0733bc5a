// SPDX-License-Identifier: MIT
// The NCID server: caller-ID clients on the network (phones, TVs, desktops) connect over TCP and
// get the greeting, the call log and a line for each call as it happens.
//
// One thread serves every client with poll() on non-blocking sockets, so a client that reads
// slowly or not at all holds up no other and never the monitor: its lines wait in its own
// buffer, and a client whose buffer passes the limit is dropped. A client that sends what is no
// protocol line (binary bytes, an endless line, HTTP) is dropped too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct NcidServerSettings {
    std::string host = "127.0.0.1";
    int port = 3333;  // 0: any free port
    // Fills the call log's lines (oldest first) for a client that connects; returns false when
    // no log is kept. Runs on the server's thread.
    std::function<bool(std::vector<std::string>*)> readLog;
    size_t clientBufferLimit = 256 * 1024;  // bytes waiting for one client
    int clientLimit = 512;                  // clients at once; more are refused
    int helloWindowMs = 200;  // how long a new client may send HELLO: lines before its log
};

struct NcidServer;

// Listens and starts the server's thread; null with `message` set when it cannot listen.
NcidServer* StartNcidServer(const NcidServerSettings& settings, std::string* message);
int NcidServerPort(const NcidServer* server);
// Sends a line (ending in "\n") to every client past its start-up; any thread, never blocks.
void NcidBroadcast(NcidServer* server, const std::string& line);
// Clients connected now, and clients dropped so far (slow or garbage).
int NcidClientCount(NcidServer* server);
int NcidClientsDropped(NcidServer* server);
// Ends the thread and closes every connection; null is allowed.
void StopNcidServer(NcidServer* server);

// "[ADDR:]PORT" into host and port; false when it is none.
bool ParseNcidAddress(const std::string& text, std::string* host, int* port);
