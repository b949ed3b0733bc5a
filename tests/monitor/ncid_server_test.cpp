// SPDX-License-Identifier: MIT
// The NCID server with clients of our own: the start-up as the description gives it, lines to
// many clients, and clients that do not read or send garbage dropped without holding up the
// others.
#include "tools/monitor/ncid_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/monitor/ncid_test_client.h"

namespace {

// Runs real servers on loopback TCP and checks the lines their clients receive, along with the
// server's counts of connected and dropped clients. A test takes its settings from Settings(),
// changes a limit or a window where it needs to, and starts the server inside a ServerHolder,
// which stops it at the end of the scope. Clients connect to the port the server reports. Where a
// broadcast is to be read next, the start-up is read first with StartUp(). Only the address
// parsing is tested without a server.
const std::string kCall =
    "CID: *DATE*12242026*TIME*2107*LINE*1*NMBR*0712345678*MESG*NONE*NAME*Anna*\n";

// Stops the server even when a failed ASSERT leaves the test early. It must not be copied, as
// every copy would stop the same server. Declared before the clients, it is destroyed after them,
// so their sockets are closed by then.
struct ServerHolder {
    NcidServer* server = nullptr;
    ~ServerHolder() { StopNcidServer(server); }
};

// Port 0 lets the system pick a free port, so clients have to ask NcidServerPort() for it. The
// short HELLO window keeps the start-up quick for clients that send nothing. haveLog separates a
// log that is empty (252) from no log at all (253).
NcidServerSettings Settings(std::vector<std::string> log, bool haveLog = true) {
    NcidServerSettings settings;
    settings.port = 0;
    settings.helloWindowMs = 50;
    // The log is captured by value, because the callback outlives this function's parameters.
    settings.readLog = [log, haveLog](std::vector<std::string>* lines) {
        *lines = log;
        return haveLog;
    };
    return settings;
}

// Reports a failed start with EXPECT, since gtest's ASSERT macros need a function that returns
// void.
NcidServer* Start(const NcidServerSettings& settings) {
    std::string message;
    NcidServer* server = StartNcidServer(settings, &message);
    EXPECT_NE(server, nullptr) << message;
    return server;
}

// Reads the whole start-up, up to "300"; the lines before it.
std::vector<std::string> StartUp(NcidTestClient* client) {
    // The 300 line itself is the last entry. On a time-out or a closed connection the lines read
    // so far are returned, so a caller that needs the whole start-up checks the last one.
    std::vector<std::string> lines;
    std::string line;
    while (client->ReadLine(&line)) {
        lines.push_back(line);
        if (line.rfind("300 ", 0) == 0) {
            break;
        }
    }
    return lines;
}

// Polls for about 10 seconds at most (1000 times 10 ms), because connect() can return before the
// server has accepted the connection. It gives up without a failure, so a test that depends on the
// count checks it afterwards.
void WaitForClients(NcidServer* server, int count) {
    for (int i = 0; i < 1000 && NcidClientCount(server) != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(NcidServer, AClientGetsTheGreetingTheLogAndTheStartupsEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> log;
        bool haveLog;
        const char* hello;  // sent after the 210 line
        std::vector<std::string> after210;
    } const cases[] = {
        {"a log",
         {"CIDLOG: *DATE*12242026*TIME*2107*LINE*1*NMBR*1*MESG*NONE*NAME*A*\n",
          "OUTLOG: *DATE*12242026*TIME*2110*LINE*1*NMBR*2*MESG*NONE*NAME*B*\n"},
         true,
         "",
         {"254 Start of call log",
          "CIDLOG: *DATE*12242026*TIME*2107*LINE*1*NMBR*1*MESG*NONE*NAME*A*",
          "OUTLOG: *DATE*12242026*TIME*2110*LINE*1*NMBR*2*MESG*NONE*NAME*B*", "250 End of call log",
          "300 End of connection startup"}},
        {"an empty log", {}, true, "", {"252 Call log empty", "300 End of connection startup"}},
        {"no log kept", {}, false, "", {"253 No Call log", "300 End of connection startup"}},
        {"HELLO: CMD: no_log",
         {"CIDLOG: x\n"},
         true,
         "HELLO: IDENT: client test 1.0\nHELLO: CMD: no_log\n",
         {"251 Call log not sent", "300 End of connection startup"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NcidServerSettings settings = Settings(c.log, c.haveLog);
        // Time enough for the HELLO: lines on a busy machine.
        settings.helloWindowMs = c.hello[0] != '\0' ? 2000 : 50;
        ServerHolder holder{Start(settings)};
        NcidTestClient client;
        ASSERT_TRUE(client.Connect(NcidServerPort(holder.server)));
        std::string line;
        ASSERT_TRUE(client.ReadLine(&line));
        EXPECT_EQ(line.rfind("200 Server: linebox-monitor", 0), 0u) << line;
        ASSERT_TRUE(client.ReadLine(&line));
        EXPECT_EQ(line, "210 API: 1.11 Feature Set 1");
        // A case without a hello sends a bare line end, which must leave the start-up unchanged.
        ASSERT_TRUE(client.Send(c.hello[0] != '\0' ? c.hello : "\n"));
        EXPECT_EQ(StartUp(&client), c.after210);
    }
}

TEST(NcidServer, EveryClientGetsEachCallAndKeepAlivesKeepItConnected) {
    ServerHolder holder{Start(Settings({}))};
    // Held by pointer because the client can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<NcidTestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<NcidTestClient>());
        ASSERT_TRUE(clients.back()->Connect(NcidServerPort(holder.server)));
        ASSERT_FALSE(StartUp(clients.back().get()).empty());
    }
    // Two empty lines, a HELLO: after the start-up and a client's message: none may get the client
    // dropped, and the next line each client reads must still be the call.
    ASSERT_TRUE(clients[0]->Send("\n\r\nHELLO: IDENT: late\nMSG: hi ###NAME*x*\n"));
    NcidBroadcast(holder.server, kCall);
    NcidBroadcast(holder.server, "OUT: *NMBR*10086*\n");
    for (auto& client : clients) {
        std::string line;
        ASSERT_TRUE(client->ReadLine(&line));
        EXPECT_EQ(line + "\n", kCall);
        ASSERT_TRUE(client->ReadLine(&line));
        EXPECT_EQ(line, "OUT: *NMBR*10086*");
        EXPECT_EQ(NcidTestClient::Fields(kCall)["NAME"], "Anna");
    }
    EXPECT_EQ(NcidClientCount(holder.server), 20);
    EXPECT_EQ(NcidClientsDropped(holder.server), 0);
}

// A call that comes while a client is still in its start-up goes to it after the log's end.
TEST(NcidServer, ACallDuringTheStartupFollowsIt) {
    NcidServerSettings settings = Settings({"CIDLOG: old\n"});
    // Long enough for the server to be still waiting for HELLO: lines when the call is broadcast;
    // the REQ: line then ends the wait early.
    settings.helloWindowMs = 3000;
    ServerHolder holder{Start(settings)};
    NcidTestClient client;
    ASSERT_TRUE(client.Connect(NcidServerPort(holder.server)));
    std::string line;
    ASSERT_TRUE(client.ReadUntil("210 ", &line));
    WaitForClients(holder.server, 1);
    NcidBroadcast(holder.server, kCall);
    ASSERT_TRUE(client.Send("REQ: YO\n"));  // no HELLO: line: the start-up goes on at once
    std::vector<std::string> lines = StartUp(&client);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "300 End of connection startup");
    // Had the call come before the 300 line, StartUp() would have taken it, and this read would
    // time out.
    ASSERT_TRUE(client.ReadLine(&line));
    EXPECT_EQ(line + "\n", kCall);
}

// A client that never reads fills its socket, then its buffer in the server, and is dropped;
// the others go on getting every line meanwhile.
TEST(NcidServer, ASilentClientIsDroppedAndHoldsUpNoOther) {
    NcidServerSettings settings = Settings({});
    // A message below is 1006 bytes, so about 17 of them pass this limit once the silent client's
    // socket takes no more.
    settings.clientBufferLimit = 16 * 1024;
    ServerHolder holder{Start(settings)};
    NcidTestClient silent;
    ASSERT_TRUE(silent.Connect(NcidServerPort(holder.server)));
    // With a small receive buffer the kernel holds less for the silent client, so the server's own
    // buffer fills sooner.
    int small = 4096;
    setsockopt(silent.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    NcidTestClient reader;
    ASSERT_TRUE(reader.Connect(NcidServerPort(holder.server)));
    ASSERT_FALSE(StartUp(&reader).empty());
    WaitForClients(holder.server, 2);
    std::string line;
    int received = 0;
    // A long message line; far more of them than the silent client's socket and buffer hold.
    std::string message = "MSG: " + std::string(1000, 'x') + "\n";
    // Ends at the first drop; the bound of 2000 messages, about 2 MB, keeps the test finite if
    // none comes.
    for (int i = 0; i < 2000 && NcidClientsDropped(holder.server) == 0; ++i) {
        NcidBroadcast(holder.server, message);
        // Reading after each broadcast keeps the reader's own backlog to one line, so it stays far
        // from the limit.
        ASSERT_TRUE(reader.ReadLine(&line)) << "the reading client stalled after " << received;
        EXPECT_EQ(line + "\n", message);
        ++received;
    }
    EXPECT_EQ(NcidClientsDropped(holder.server), 1);
    WaitForClients(holder.server, 1);
    EXPECT_EQ(NcidClientCount(holder.server), 1);
    NcidBroadcast(holder.server, "OUT: *NMBR*1*\n");
    ASSERT_TRUE(reader.ReadUntil("OUT:", &line));
    // Only now does the silent client read: WaitClosed() discards what was still queued for it
    // until it sees the end of the connection.
    EXPECT_TRUE(silent.WaitClosed());
}

TEST(NcidServer, AClientThatSendsGarbageIsDroppedAndTheOthersStay) {
    struct Case {
        const char* name;
        // A string with its length, since the binary case begins with a zero byte that would end a
        // C string at once; its 14 bytes are 4 + 8 + 2.
        std::string bytes;
    } const cases[] = {
        {"binary", std::string("\x00\x01\xff\xfe garbage\x02\n", 14)},
        {"an endless line", std::string(5000, 'A')},
        {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"lower case", "hello: there\n"},
    };
    ServerHolder holder{Start(Settings({}))};
    NcidTestClient good;
    ASSERT_TRUE(good.Connect(NcidServerPort(holder.server)));
    ASSERT_FALSE(StartUp(&good).empty());
    int dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NcidTestClient bad;
        ASSERT_TRUE(bad.Connect(NcidServerPort(holder.server)));
        ASSERT_TRUE(bad.Send(c.bytes));
        EXPECT_TRUE(bad.WaitClosed());
        // Read without waiting, so the server has to count a drop before the client can see the
        // connection close.
        EXPECT_EQ(NcidClientsDropped(holder.server), ++dropped);
    }
    NcidBroadcast(holder.server, kCall);
    std::string line;
    ASSERT_TRUE(good.ReadLine(&line));
    EXPECT_EQ(line + "\n", kCall);
}

// A client that takes its leave is disconnected but not counted as dropped.
TEST(NcidServer, GoodbyeEndsTheConnection) {
    ServerHolder holder{Start(Settings({}))};
    NcidTestClient client;
    ASSERT_TRUE(client.Connect(NcidServerPort(holder.server)));
    ASSERT_FALSE(StartUp(&client).empty());
    ASSERT_TRUE(client.Send("GOODBYE\n"));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(NcidClientsDropped(holder.server), 0);
}

TEST(NcidServer, ClientsPastTheLimitAreRefused) {
    NcidServerSettings settings = Settings({});
    settings.clientLimit = 2;
    ServerHolder holder{Start(settings)};
    NcidTestClient a, b, c;
    ASSERT_TRUE(a.Connect(NcidServerPort(holder.server)));
    ASSERT_TRUE(b.Connect(NcidServerPort(holder.server)));
    ASSERT_FALSE(StartUp(&a).empty());
    ASSERT_FALSE(StartUp(&b).empty());
    // Both places are taken by now, as the start-ups of a and b were read. The connect still
    // succeeds, because the system completes it before the server decides; the refusal shows as a
    // close.
    ASSERT_TRUE(c.Connect(NcidServerPort(holder.server)));
    EXPECT_TRUE(c.WaitClosed());
}

TEST(NcidServer, AddressesAreParsed) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } const cases[] = {
        {"3333", true, "127.0.0.1", 3333}, {"0.0.0.0:4000", true, "0.0.0.0", 4000},
        {"[::1]:3334", true, "::1", 3334}, {"host:99999", false, "", 0},
        {"host:", false, "", 0},           {"x", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A port alone means the loopback address, whether the parser writes the host or leaves
        // this preset in place.
        std::string host = "127.0.0.1";
        int port = 0;
        ASSERT_EQ(ParseNcidAddress(c.text, &host, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// The first server stays up to the end of the test and so keeps its port taken; the second must
// return null and give the reason in the message.
TEST(NcidServer, AnAddressInUseIsTold) {
    ServerHolder first{Start(Settings({}))};
    NcidServerSettings settings = Settings({});
    settings.port = NcidServerPort(first.server);
    std::string message;
    EXPECT_EQ(StartNcidServer(settings, &message), nullptr);
    EXPECT_NE(message.find("cannot listen"), std::string::npos) << message;
}

}  // namespace
