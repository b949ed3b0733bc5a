// SPDX-License-Identifier: MIT
#include "tools/monitor/ncid_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "tools/monitor/ncid_lines.h"

namespace {

// A line from a client longer than this is no protocol line.
constexpr size_t kInputLineLimit = 1024;
// Lines handed over and not yet taken by the server's thread; the thread takes them at once,
// so this bound is only reached when it is stuck.
constexpr size_t kPendingLimit = 4096;

// The kernel's send buffer of each client's socket.
constexpr int kSocketSendBuffer = 64 * 1024;

using Clock = std::chrono::steady_clock;

// One connection, used by the server's thread alone. There is no destructor to close `fd`, so it
// must be closed before the record is erased; -1 marks a record already closed and waiting for
// removal.
struct Client {
    int fd = -1;
    std::string out;  // bytes to send, from `sent` on
    size_t sent = 0;
    std::string in;        // the line being received
    bool started = false;  // past the log and "300": takes live lines
    bool noLog = false;    // asked with HELLO: CMD: no_log
    Clock::time_point helloEnds;
    std::string held;  // live lines that came during its start-up
};

// A line a client may send: empty (the keep-alive), GOODBYE, or a line type such as HELLO:,
// MSG: or REQ: (an upper-case word and a colon) followed by text.
bool IsProtocolLine(const std::string& line) {
    // Counts the leading capitals. "HELLO: x" stops at 5 on the colon and passes; "GET / HTTP/1.1"
    // stops at 3 on a space and is refused, as is a line that starts in lower case (i is 0).
    size_t i = 0;
    while (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') {
        ++i;
    }
    if (line.empty() || line == "GOODBYE") {
        return true;
    }
    if (i == 0 || i >= line.size() || line[i] != ':') {
        return false;
    }
    // Tabs and bytes from 0x80 up pass, so UTF-8 text is accepted; other control bytes mark the
    // line as binary.
    for (unsigned char ch : line) {
        if (ch < 0x20 && ch != '\t') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Run() works on the sockets and `clients` without a lock, because other threads reach the server
// just through `pending`, the wake-up pipe and the atomics. `settings`, the descriptors and `port`
// are set before the thread starts and must not change while it runs.
struct NcidServer {
    NcidServerSettings settings;
    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex lock;  // guards `pending`
    std::deque<std::string> pending;
    std::list<Client> clients;  // the server's thread only
    // A copy of clients.size() for other threads, which must not touch the list itself; update it
    // wherever the list changes.
    std::atomic<int> clientCount{0};
    std::atomic<int> dropped{0};
    Clock::time_point acceptPausedUntil;  // after running out of descriptors

    void Run();
    void Accept();
    void Queue(Client* client, const std::string& line);
    // false when the client is to be closed.
    bool Flush(Client* client);
    bool Receive(Client* client);
    void FinishStartup(Client* client);
    void TakePending();
};

// Only appends; the bytes leave in the next Flush. Lines for a client still starting up go to
// `held`, so that they cannot land between the greeting and the call log.
void NcidServer::Queue(Client* client, const std::string& line) {
    std::string& target = client->started ? client->out : client->held;
    target += line;
}

// Sends until the socket is full or the buffer empty, then tidies the buffer and checks its size.
// The limit is tested after sending, so it counts just what the kernel would not take.
bool NcidServer::Flush(Client* client) {
    while (client->sent < client->out.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error here; otherwise
        // SIGPIPE could end the whole process.
        ssize_t n = send(client->fd, client->out.data() + client->sent,
                         client->out.size() - client->sent, MSG_NOSIGNAL);
        if (n > 0) {
            client->sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The connection is broken. It is closed without counting in `dropped`, which is for
            // clients the server turns away.
            return false;
        }
    }
    if (client->sent == client->out.size()) {
        client->out.clear();
        // `sent` is an offset into `out`, so the two must be reset together.
        client->sent = 0;
    } else if (client->sent > client->out.size() / 2) {
        // Erasing moves the remaining bytes, so it waits until more than half is sent: with 60 of
        // 100 bytes gone, 40 are moved and `sent` returns to 0; with 40 gone, only the offset
        // advances.
        client->out.erase(0, client->sent);
        client->sent = 0;
    }
    // A client that does not read keeps at most the limit; past it, it is dropped.
    if (client->out.size() - client->sent + client->held.size() > settings.clientBufferLimit) {
        ++dropped;
        return false;
    }
    return true;
}

// Returns false when the client is to be closed; the caller does the closing. A line may arrive in
// several pieces, so the unfinished part stays in client->in between calls.
bool NcidServer::Receive(Client* client) {
    char buffer[2048];
    for (;;) {
        ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            // Nothing more to read for now keeps the client; any other error closes it.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char ch = buffer[i];
            // Either byte ends a line, so "\r\n" yields the line and then an empty one, which
            // passes as a keep-alive and changes nothing.
            if (ch == '\n' || ch == '\r') {
                std::string line;
                // The swap also empties client->in for the next line.
                line.swap(client->in);
                if (!IsProtocolLine(line)) {
                    ++dropped;
                    return false;
                }
                // A wanted goodbye, so it is not counted in `dropped`.
                if (line == "GOODBYE") {
                    return false;
                }
                // HELLO: lines do not end the window, so several may follow one another until
                // helloEnds. After start-up they have no effect, as the log has already been dealt
                // with.
                if (!client->started && line.rfind("HELLO:", 0) == 0) {
                    if (line.find("CMD: no_log") != std::string::npos) {
                        client->noLog = true;
                    }
                } else if (!client->started && !line.empty()) {
                    // Anything but HELLO: ends the client's chance to send them.
                    client->helloEnds = Clock::now();
                }
                // Other lines (MSG:, REQ: of other feature sets) are not served; ignored.
                continue;
            }
            // Tested before the byte is added: 1024 bytes without a line end are kept, the next
            // one drops the client. This bounds the memory an endless line can take.
            if (client->in.size() >= kInputLineLimit) {
                ++dropped;
                return false;
            }
            client->in += ch;
        }
        // A read that did not fill the buffer has most likely emptied the socket. Should more have
        // come, poll() reports it again, so nothing is lost by returning.
        if (n < static_cast<ssize_t>(sizeof buffer)) {
            return true;
        }
    }
}

// Must run once per client, when its HELLO window is over. The order of the appends is what the
// client sees: log or refusal, "300", then the live lines held meanwhile. After `started` is set,
// Queue writes straight to `out`.
void NcidServer::FinishStartup(Client* client) {
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    if (client->noLog) {
        lines = {"251 Call log not sent\n", "300 End of connection startup\n"};
    } else {
        // An unset readLog counts as no log. The callback runs on this thread, so a slow one
        // delays every client.
        bool haveLog = settings.readLog && settings.readLog(&calls);
        lines = NcidLogLines(haveLog, calls);
    }
    for (const std::string& line : lines) {
        client->out += line;
    }
    client->out += client->held;
    client->held.clear();
    client->started = true;
}

// Takes connections until none is queued, which the non-blocking listening socket reports as an
// error that ends the loop. The greeting is only put in the buffer here; Run flushes it on its
// next pass.
void NcidServer::Accept() {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued and the socket readable: wait before trying
                // again rather than spin.
                acceptPausedUntil = Clock::now() + std::chrono::milliseconds(200);
            }
            return;
        }
        // At the limit the connection is accepted and closed at once; left in the queue, it would
        // keep the listening socket readable and poll() returning.
        if (static_cast<int>(clients.size()) >= settings.clientLimit) {
            close(fd);
            ++dropped;
            continue;
        }
        // A fixed send buffer: the kernel's own growth would let a client that does not read
        // hold megabytes before its buffer here shows it.
        int bytes = kSocketSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        Client client;
        client.fd = fd;
        client.helloEnds = Clock::now() + std::chrono::milliseconds(settings.helloWindowMs);
        for (const std::string& line : NcidGreeting()) {
            client.out += line;
        }
        clients.push_back(std::move(client));
        clientCount = static_cast<int>(clients.size());
    }
}

void NcidServer::TakePending() {
    std::deque<std::string> lines;
    {
        // Swapping keeps the lock short: NcidBroadcast never waits while lines are copied to the
        // clients.
        std::lock_guard<std::mutex> hold(lock);
        lines.swap(pending);
    }
    for (const std::string& line : lines) {
        for (Client& client : clients) {
            Queue(&client, line);
        }
    }
}

// Each pass ends start-ups that are due, flushes every client, sleeps in poll(), then handles
// wake-ups, new connections and input. Whatever that input queues is flushed at the top of the
// next pass, before the next sleep.
void NcidServer::Run() {
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (!stopping) {
        Clock::time_point now = Clock::now();
        // -1 sleeps until something happens. During an accept pause the listening socket is not
        // watched, so a timeout has to bring the loop back to it.
        int timeoutMs = acceptPausedUntil > now ? 200 : -1;
        for (Client& client : clients) {
            if (!client.started) {
                if (client.helloEnds <= now) {
                    FinishStartup(&client);
                } else {
                    // The cast rounds down, so 0.4 ms left would become 0 and poll() would return
                    // at once, again and again. The added 1 makes the sleep reach past helloEnds.
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    client.helloEnds - now)
                                    .count() +
                                1;
                    timeoutMs = timeoutMs < 0 ? static_cast<int>(left)
                                              : std::min(timeoutMs, static_cast<int>(left));
                }
            }
        }
        // Send what can be sent now; a full socket waits for POLLOUT.
        for (auto it = clients.begin(); it != clients.end();) {
            if (!Flush(&*it)) {
                close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        clientCount = static_cast<int>(clients.size());
        fds.clear();
        polled.clear();
        // Fixed positions: the pipe is fds[0], the listening socket fds[1], and polled[i] belongs
        // to fds[i + 2]. Anything inserted here must keep these offsets in step.
        fds.push_back({wakeRead, POLLIN, 0});
        fds.push_back({listenFd, static_cast<short>(acceptPausedUntil > now ? 0 : POLLIN), 0});
        for (Client& client : clients) {
            short events = POLLIN;
            // POLLOUT is asked for only with bytes waiting; an idle socket is nearly always
            // writable and would keep the loop spinning.
            if (client.sent < client.out.size()) {
                events |= POLLOUT;
            }
            fds.push_back({client.fd, events, 0});
            polled.push_back(&client);
        }
        int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[256];
            // Drain first, take the lines after. A line added after the drain brings its own byte
            // and wakes the next poll(); the other way round, its byte could be swallowed while
            // the line stayed behind.
            while (read(wakeRead, drain, sizeof drain) > 0) {
            }
            TakePending();
        }
        if (fds[1].revents & POLLIN) {
            Accept();
        }
        // Accept may have added clients by now, but `polled` holds just those that were polled,
        // and std::list keeps their addresses valid.
        for (size_t i = 0; i < polled.size(); ++i) {
            short revents = fds[i + 2].revents;
            Client* client = polled[i];
            bool keep = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                keep = Receive(client);
            }
            if (!keep) {
                close(client->fd);
                // Marked rather than erased, so that the pointers in `polled` stay good until the
                // loop is done.
                client->fd = -1;
            }
        }
        clients.remove_if([](const Client& client) { return client.fd < 0; });
        clientCount = static_cast<int>(clients.size());
    }
    for (Client& client : clients) {
        close(client.fd);
    }
    clients.clear();
    clientCount = 0;
}

// `host` is also an input: for a bare "3334" its present value is kept. "[::1]:3333" splits at the
// last colon and loses its brackets, giving "::1" and 3333. An empty host, as in ":3333", is
// refused, and on failure neither output is touched.
bool ParseNcidAddress(const std::string& text, std::string* host, int* port) {
    size_t colon = text.rfind(':');
    std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    std::string hostText = colon == std::string::npos ? *host : text.substr(0, colon);
    if (hostText.size() > 2 && hostText.front() == '[' && hostText.back() == ']') {
        hostText = hostText.substr(1, hostText.size() - 2);
    }
    char* end = nullptr;
    long value = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || value < 0 || value > 65535 || hostText.empty()) {
        return false;
    }
    *host = hostText;
    *port = static_cast<int>(value);
    return true;
}

// On failure nothing stays open and `message` holds the reason. On success the caller owns the
// server and must end it with StopNcidServer.
NcidServer* StartNcidServer(const NcidServerSettings& settings, std::string* message) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(settings.port);
    int error = getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
    if (error != 0) {
        *message = settings.host + ": " + gai_strerror(error);
        return nullptr;
    }
    int fd = -1;
    std::string why;
    // One host can resolve to several addresses; the first that can be bound and listened on is
    // used, and `why` keeps the last error in case none can.
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int yes = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *message = "cannot listen on " + settings.host + ":" + port + ": " + why;
        return nullptr;
    }
    int wake[2];
    // Both ends are non-blocking: the thread reads until the pipe is empty, and a broadcaster must
    // not wait on a full one.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *message = std::string("no wake-up pipe: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    auto* server = new NcidServer;
    server->settings = settings;
    server->listenFd = fd;
    server->wakeRead = wake[0];
    server->wakeWrite = wake[1];
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port, so the real one is read back from the socket, before
    // the thread starts.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        char service[16] = {};
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service,
                    sizeof service, NI_NUMERICSERV);
        server->port = std::atoi(service);
    }
    server->thread = std::thread([server] { server->Run(); });
    return server;
}

int NcidServerPort(const NcidServer* server) {
    return server->port;
}

// The line is queued before the byte is written, so the thread finds it when it wakes. At the
// bound the oldest waiting line gives way to the new one.
void NcidBroadcast(NcidServer* server, const std::string& line) {
    {
        std::lock_guard<std::mutex> hold(server->lock);
        if (server->pending.size() >= kPendingLimit) {
            server->pending.pop_front();
        }
        server->pending.push_back(line);
    }
    char one = 1;
    // A full pipe already holds a wake-up.
    ssize_t ignored = write(server->wakeWrite, &one, 1);
    (void)ignored;
}

int NcidClientCount(NcidServer* server) {
    return server->clientCount;
}

int NcidClientsDropped(NcidServer* server) {
    return server->dropped;
}

void StopNcidServer(NcidServer* server) {
    if (server == nullptr) {
        return;
    }
    // Set before the wake-up byte, so that the thread, once awake, sees it and leaves its loop.
    server->stopping = true;
    char one = 1;
    ssize_t ignored = write(server->wakeWrite, &one, 1);
    (void)ignored;
    // The thread uses the descriptors and the server until it ends, so closing and deleting must
    // come after the join.
    server->thread.join();
    close(server->listenFd);
    close(server->wakeRead);
    close(server->wakeWrite);
    delete server;
}
