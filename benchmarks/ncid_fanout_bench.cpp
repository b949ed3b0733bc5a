// SPDX-License-Identifier: MIT
// The NCID server's fan-out: from a call line handed to the server to the moment the last of
// 100 connected clients has read it, over many calls.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "tests/monitor/ncid_test_client.h"
#include "tools/monitor/ncid_server.h"

namespace {

constexpr int kClients = 100;
constexpr int kCalls = 300;
constexpr double kTargetMs = 10.0;  // a caller's name on every screen well before the 2nd ring

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
    NcidServerSettings settings;
    // Port 0 leaves the choice of a free port to the system, so the clients below must ask
    // NcidServerPort for the real one.
    settings.port = 0;
    settings.helloWindowMs = 0;
    settings.readLog = [](std::vector<std::string>*) { return false; };
    std::string message;
    NcidServer* server = StartNcidServer(settings, &message);
    if (server == nullptr) {
        std::fprintf(stderr, "ncid_fanout_bench: %s\n", message.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<NcidTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<NcidTestClient>());
        std::string line;
        // Each client must have read its "300 " line before the timing starts; otherwise greeting
        // lines still unread would be taken for the first call's line.
        if (!clients.back()->Connect(NcidServerPort(server)) ||
            !clients.back()->ReadUntil("300 ", &line)) {
            std::fprintf(stderr, "ncid_fanout_bench: client %d did not start\n", i);
            return 1;
        }
    }
    // The adjacent literals join into one line, so the FNMBR field reads "071-234 56 78"; the
    // closing newline ends the line for ReadLine.
    const std::string call =
        "CID: *DATE*12242026*TIME*2107*LINE*1*NMBR*0712345678*MESG*NONE*FNMBR*071-234 56 "
        "78*NTYPE*CELL*LOCA*Sweden*NAME*Anna Berg*\n";
    std::vector<double> times;
    for (int round = 0; round < kCalls; ++round) {
        Clock::time_point start = Clock::now();
        NcidBroadcast(server, call);
        // Reading the clients in turn still times the last arrival, since a line that came early
        // waits in its socket. Every client is drained before the next round, so rounds never
        // overlap.
        for (auto& client : clients) {
            std::string line;
            if (!client->ReadLine(&line, 10000)) {
                std::fprintf(stderr, "ncid_fanout_bench: a client got no line\n");
                return 1;
            }
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    StopNcidServer(server);
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    // Multiplying first matters in integer arithmetic: 300 * 99 / 100 gives index 297 of 0 to 299,
    // while 99 / 100 alone would be 0.
    double p99 = times[times.size() * 99 / 100];
    std::printf(
        "NCID fan-out to %d clients over %d calls: median %.2f ms, 99%% %.2f ms, max %.2f ms "
        "(target: median under %.0f ms) %s\n",
        kClients, kCalls, median, p99, times.back(), kTargetMs,
        median < kTargetMs ? "ok" : "SLOWER THAN THE TARGET");
    // A missed target changes only the printed verdict; status 1 is kept for a server, client or
    // read that failed.
    return 0;
}
