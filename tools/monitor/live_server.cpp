// SPDX-License-Identifier: MIT
#include "tools/monitor/live_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/monitor/call_log_query.h"
#include "tools/monitor/caller_names.h"
#include "tools/monitor/live_page.h"
#include "tools/monitor/page_guard.h"

namespace {

// Live streams one client (one address) may hold; a further one replaces its oldest, so that
// pages reloaded or closed never lock a page out.
constexpr size_t kMaxStreamsPerClient = 16;
// Bytes waiting for one page before it counts as gone (it reads nothing).
constexpr size_t kMaxPendingBytes = 1 << 20;
// A stream hears from the server at least this often: a page that went away is found out
// when the write fails.
constexpr int kHeartbeatMs = 5000;
// A connection that sends nothing for this long is closed; idle and slow ones cost a socket
// and a little memory, never a thread.
constexpr unsigned kConnectionTimeoutS = 10;
constexpr unsigned kConnectionLimit = 8192;
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr size_t kMaxBodyBytes = 4096;
constexpr int kPerDayDays = 14;
constexpr int64_t kMaxPageRows = 200;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Stream {
    MHD_Connection* connection = nullptr;
    std::string client;
    std::string pending;
    bool suspended = false;
    bool ended = false;
};

// A request's own record, from its first call to its completion.
struct Request {
    std::string body;
    bool tooLarge = false;
};

const char kRefusedPage[] = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>linebox: token needed</title></head>
<body><h1>This page needs the monitor's address with its token</h1>
<p>When it starts, linebox-monitor prints the page's address with a token, like
<code>http://127.0.0.1:17803/?token=&hellip;</code>. Open that address once in this browser;
it then remembers the token until the monitor is started again.</p></body></html>
)html";

}  // namespace

struct LiveServer {
    LiveServerSettings settings;
    int port = 0;
    std::vector<std::string> hosts;
    std::string cookieName;
    MHD_Daemon* daemon = nullptr;
    CallLogReader reader;
    bool readerOpen = false;
    std::thread ticker;

    std::mutex lock;
    std::condition_variable changed;
    std::list<std::shared_ptr<Stream>> streams;
    BoxState box;
    std::string shownState;  // the state the pages last got
    int pagesSeen = 0;
    bool stopping = false;
};

namespace {

std::string Header(MHD_Connection* connection, MHD_ValueKind kind, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, kind, name);
    return value != nullptr ? value : "";
}

std::string ClientOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                      sizeof text);
        } else if (address->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                      sizeof text);
        }
    }
    return text;
}

void AddSafetyHeaders(MHD_Response* response) {
    // Nothing from outside the machine, no framing (a framed page could be clicked into
    // dialling), no guessing of types.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; "
                            "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                            "form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type,
                std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    AddSafetyHeaders(response);
    MHD_add_response_header(response, "Content-Type", type);
    for (const auto& header : headers) {
        MHD_add_response_header(response, header.first, header.second.c_str());
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result SendJson(MHD_Connection* connection, unsigned status, const std::string& json) {
    return Send(connection, status, json, "application/json");
}

MHD_Result SendError(MHD_Connection* connection, unsigned status, const char* error) {
    return SendJson(connection, status, std::string("{\"error\":") + JsonString(error) + "}");
}

bool DayValid(const std::string& day) {
    if (day.empty()) {
        return true;
    }
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return false;
    }
    for (size_t i = 0; i < day.size(); ++i) {
        if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) {
            return false;
        }
    }
    return true;
}

// A search text: printable, no control characters, at most 64 bytes.
bool SearchTextValid(const std::string& text) {
    if (text.size() > 64) {
        return false;
    }
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F) {
            return false;
        }
    }
    return true;
}

// A caller's number as the box gives it: up to 32 of 0-9 * # and letters.
bool CallerNumberValid(const std::string& number) {
    if (number.empty() || number.size() > 32) {
        return false;
    }
    for (char ch : number) {
        if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == '#' || (ch >= 'A' && ch <= 'Z') ||
              (ch >= 'a' && ch <= 'z'))) {
            return false;
        }
    }
    return true;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// One field of a form body (application/x-www-form-urlencoded), decoded; "" when absent.
std::string FormField(const std::string& body, const std::string& name) {
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) {
            end = body.size();
        }
        std::string pair = body.substr(at, end - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            std::string value;
            for (size_t i = name.size() + 1; i < pair.size(); ++i) {
                if (pair[i] == '+') {
                    value += ' ';
                } else if (pair[i] == '%' && i + 2 < pair.size() && HexValue(pair[i + 1]) >= 0 &&
                           HexValue(pair[i + 2]) >= 0) {
                    value += static_cast<char>(HexValue(pair[i + 1]) * 16 + HexValue(pair[i + 2]));
                    i += 2;
                } else {
                    value += pair[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

// A count in 0..limit from a query value; false for anything else.
bool CountParam(const std::string& text, int64_t limit, int64_t* value) {
    if (text.empty()) {
        return true;
    }
    if (text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::stoll(text);
    return *value <= limit;
}

// Adds `message` to every stream under the lock; returns the streams to resume outside it.
std::vector<MHD_Connection*> QueueLocked(LiveServer* server, const std::string& message) {
    std::vector<MHD_Connection*> resume;
    for (const auto& stream : server->streams) {
        if (stream->ended) {
            continue;
        }
        if (stream->pending.size() + message.size() > kMaxPendingBytes) {
            stream->ended = true;  // a page that reads nothing is let go
        } else {
            stream->pending += message;
        }
        if (stream->suspended) {
            stream->suspended = false;
            resume.push_back(stream->connection);
        }
    }
    return resume;
}

// Resumes streams suspended while they had nothing to send: exactly one resume per suspend,
// and a suspended connection cannot close, so the pointers are alive.
void Resume(const std::vector<MHD_Connection*>& connections) {
    for (MHD_Connection* connection : connections) {
        MHD_resume_connection(connection);
    }
}

std::string StateMessage(const std::string& json) {
    return "event: state\ndata: " + json + "\n\n";
}

// Publishes the state when what the pages show of it changed (a ring lapsing included).
std::vector<MHD_Connection*> RefreshStateLocked(LiveServer* server) {
    std::string json = PageStateJson(server->box, NowMs());
    if (json == server->shownState) {
        return {};
    }
    server->shownState = json;
    return QueueLocked(server, StateMessage(json));
}

// What the stream's reader gets: the server (for its lock) and the stream.
struct StreamReader {
    LiveServer* server;
    std::shared_ptr<Stream> stream;
};

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
    auto* reader = static_cast<StreamReader*>(cls);
    Stream& stream = *reader->stream;
    std::lock_guard<std::mutex> hold(reader->server->lock);
    if (!stream.pending.empty()) {
        size_t n = std::min(max, stream.pending.size());
        std::memcpy(buffer, stream.pending.data(), n);
        stream.pending.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    if (stream.ended || reader->server->stopping) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to send: the connection leaves the poll until a message (or the heartbeat)
    // resumes it. Suspended under the lock, so that the one who resumes sees it suspended.
    stream.suspended = true;
    MHD_suspend_connection(stream.connection);
    return 0;
}

void FreeStream(void* cls) {
    auto* reader = static_cast<StreamReader*>(cls);
    {
        std::lock_guard<std::mutex> hold(reader->server->lock);
        reader->server->streams.remove(reader->stream);
    }
    reader->server->changed.notify_all();
    delete reader;
}

MHD_Result OpenStream(LiveServer* server, MHD_Connection* connection) {
    auto stream = std::make_shared<Stream>();
    stream->connection = connection;
    stream->client = ClientOf(connection);
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        if (server->stopping) {
            return SendError(connection, 503, "the monitor is stopping");
        }
        // The client's oldest stream makes room: its page was most likely closed or reloaded.
        size_t held = 0;
        std::shared_ptr<Stream> oldest;
        for (const auto& other : server->streams) {
            if (other->client == stream->client && !other->ended) {
                ++held;
                if (!oldest) {
                    oldest = other;
                }
            }
        }
        if (held >= kMaxStreamsPerClient && oldest) {
            oldest->ended = true;
            if (oldest->suspended) {
                oldest->suspended = false;
                resume.push_back(oldest->connection);
            }
        }
        std::string state = PageStateJson(server->box, NowMs());
        stream->pending = "retry: 2000\n" + StateMessage(state);
        server->streams.push_back(stream);
        ++server->pagesSeen;
    }
    Resume(resume);
    server->changed.notify_all();
    auto* reader = new StreamReader{server, stream};
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, reader, FreeStream);
    if (response == nullptr) {
        FreeStream(reader);
        return MHD_NO;
    }
    AddSafetyHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_Result result = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result SendCalls(LiveServer* server, MHD_Connection* connection, bool csv) {
    CallSearch search;
    search.text = Header(connection, MHD_GET_ARGUMENT_KIND, "q");
    search.day = Header(connection, MHD_GET_ARGUMENT_KIND, "date");
    search.limit = csv ? -1 : 50;
    bool valid = SearchTextValid(search.text) && DayValid(search.day) &&
                 CountParam(Header(connection, MHD_GET_ARGUMENT_KIND, "offset"), int64_t{1} << 40,
                            &search.offset);
    if (!csv && valid) {
        valid = CountParam(Header(connection, MHD_GET_ARGUMENT_KIND, "limit"), kMaxPageRows,
                           &search.limit);
    }
    if (!valid) {
        return SendError(connection, 400,
                         "q: up to 64 characters; date: YYYY-MM-DD; offset, limit: counts");
    }
    std::vector<CallRow> rows;
    int64_t total = 0;
    if (server->readerOpen && !SearchCalls(&server->reader, search, &rows, &total)) {
        return SendError(connection, 500, "the call log cannot be read");
    }
    if (csv) {
        std::string text = CallCsvHeader();
        for (const CallRow& row : rows) {
            text += CallRowCsv(row);
        }
        return Send(connection, 200, text, "text/csv; charset=utf-8",
                    {{"Content-Disposition", "attachment; filename=\"calls.csv\""}});
    }
    std::string json = std::string("{\"log\":") + (server->readerOpen ? "true" : "false") +
                       ",\"total\":" + std::to_string(total) +
                       ",\"offset\":" + std::to_string(search.offset) + ",\"calls\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        // Appended piece by piece: GCC 12 at -O3 takes "," + a temporary for an overlapping
        // copy (-Wrestrict) and the Release build fails.
        if (i > 0) {
            json += ',';
        }
        json += CallRowJson(rows[i]);
    }
    return SendJson(connection, 200, json + "]}");
}

MHD_Result SendPerDay(LiveServer* server, MHD_Connection* connection) {
    std::vector<DayCount> days;
    int64_t since = NowMs() - static_cast<int64_t>(kPerDayDays) * 86400000LL;
    if (server->readerOpen && !CountCallsPerDay(&server->reader, since, &days)) {
        return SendError(connection, 500, "the call log cannot be read");
    }
    std::string json = "{\"days\":[";
    for (size_t i = 0; i < days.size(); ++i) {
        json += std::string(i ? "," : "") + "{\"day\":" + JsonString(days[i].day) +
                ",\"calls\":" + std::to_string(days[i].calls) + "}";
    }
    return SendJson(connection, 200, json + "]}");
}

MHD_Result Dial(LiveServer* server, MHD_Connection* connection, const Request& request,
                const std::string& cookieToken, const std::string& headerToken) {
    PageVerdict verdict =
        CheckDialRequest(server->hosts, Header(connection, MHD_HEADER_KIND, "Host"),
                         Header(connection, MHD_HEADER_KIND, "Origin"), server->settings.token,
                         cookieToken, headerToken);
    if (verdict != PageVerdict::kAllowed) {
        std::fprintf(stderr, "linebox-monitor: dial from the page refused: %s\n",
                     PageVerdictText(verdict));
        return SendError(connection, 403, PageVerdictText(verdict));
    }
    if (request.tooLarge) {
        return SendError(connection, 413, "too large");
    }
    if (!DialStringValid(request.body)) {
        return SendError(connection, 400, "dial 1 to 48 of 0-9 * # P B C");
    }
    int result = server->settings.dial ? server->settings.dial(request.body) : 0;
    return SendJson(connection, result == 1 ? 200 : 502,
                    "{\"result\":" + std::to_string(result) + "}");
}

// A name for a caller, stored in the log beside the contacts' names and winning over them:
// form fields number (as the box gave it) and name (empty removes the stored one). The same
// checks as a dial.
MHD_Result StoreName(LiveServer* server, MHD_Connection* connection, const Request& request,
                     const std::string& cookieToken, const std::string& headerToken) {
    PageVerdict verdict =
        CheckDialRequest(server->hosts, Header(connection, MHD_HEADER_KIND, "Host"),
                         Header(connection, MHD_HEADER_KIND, "Origin"), server->settings.token,
                         cookieToken, headerToken);
    if (verdict != PageVerdict::kAllowed) {
        return SendError(connection, 403, PageVerdictText(verdict));
    }
    if (request.tooLarge) {
        return SendError(connection, 413, "too large");
    }
    if (server->settings.logPath.empty()) {
        return SendError(connection, 409, "no call log to store names in");
    }
    std::string number = FormField(request.body, "number");
    std::string name = FormField(request.body, "name");
    if (!CallerNumberValid(number) || number == "P" || number == "O" || !CallerNameValid(name)) {
        return SendError(connection, 400,
                         "number: the caller's number; name: at most 100 bytes of UTF-8 without "
                         "control characters");
    }
    CallerInfo caller;
    std::string why;
    if (!StoreCallerName(server->settings.logPath, number, name, &caller, &why)) {
        std::fprintf(stderr, "linebox-monitor: %s\n", why.c_str());
        return SendError(connection, 500, why.c_str());
    }
    std::string json = "{\"number\":" + JsonString(number) + CallerInfoJsonMembers(caller) + "}";
    PublishToPages(server, "name", json);
    return SendJson(connection, 200, json);
}

// The token in the address: kept as a cookie, and the address is given again without it.
MHD_Result EnterWithToken(LiveServer* server, MHD_Connection* connection,
                          const std::string& given) {
    if (!TokensEqual(server->settings.token, given)) {
        return Send(connection, 403, kRefusedPage, "text/html; charset=utf-8");
    }
    std::string cookie =
        server->cookieName + "=" + server->settings.token + "; Path=/; HttpOnly; SameSite=Strict";
    return Send(connection, 303, "", "text/plain", {{"Location", "/"}, {"Set-Cookie", cookie}});
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* uploadSize, void** context) {
    auto* server = static_cast<LiveServer*>(cls);
    bool post = std::strcmp(method, "POST") == 0;
    if (*context == nullptr) {
        *context = new Request;
        if (post) {
            return MHD_YES;  // the body follows
        }
    }
    auto* request = static_cast<Request*>(*context);
    if (post && *uploadSize > 0) {
        if (request->body.size() + *uploadSize > kMaxBodyBytes) {
            request->tooLarge = true;
        } else {
            request->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    std::string path = url;
    std::string host = Header(connection, MHD_HEADER_KIND, "Host");
    if (!PageHostAllowed(server->hosts, host)) {
        return SendError(connection, 403, "wrong host");
    }
    bool get = std::strcmp(method, "GET") == 0;
    std::string given = Header(connection, MHD_GET_ARGUMENT_KIND, "token");
    if (get && path == "/" && !given.empty()) {
        return EnterWithToken(server, connection, given);
    }
    std::string cookieToken = Header(connection, MHD_COOKIE_KIND, server->cookieName.c_str());
    std::string headerToken = Header(connection, MHD_HEADER_KIND, "X-Linebox-Token");
    if (post && path == "/dial") {
        return Dial(server, connection, *request, cookieToken, headerToken);
    }
    if (post && path == "/names") {
        return StoreName(server, connection, *request, cookieToken, headerToken);
    }
    PageVerdict verdict =
        CheckPageRequest(server->hosts, host, server->settings.token, cookieToken, headerToken);
    if (verdict != PageVerdict::kAllowed) {
        if (get && path == "/") {
            return Send(connection, 403, kRefusedPage, "text/html; charset=utf-8");
        }
        return SendError(connection, 403, PageVerdictText(verdict));
    }
    if (!get) {
        return SendError(connection, 405, "not allowed");
    }
    if (path == "/") {
        return Send(connection, 200, kLivePageHtml, "text/html; charset=utf-8");
    }
    if (path == "/page.js") {
        return Send(connection, 200, kLivePageScript, "text/javascript; charset=utf-8");
    }
    if (path == "/page.css") {
        return Send(connection, 200, kLivePageStyle, "text/css; charset=utf-8");
    }
    if (path == "/state") {
        std::lock_guard<std::mutex> hold(server->lock);
        return SendJson(connection, 200, PageStateJson(server->box, NowMs()));
    }
    if (path == "/calls" || path == "/calls.csv") {
        return SendCalls(server, connection, path == "/calls.csv");
    }
    if (path == "/calls/per-day") {
        return SendPerDay(server, connection);
    }
    if (path == "/events") {
        verdict =
            CheckStreamRequest(server->hosts, host, Header(connection, MHD_HEADER_KIND, "Origin"),
                               Header(connection, MHD_HEADER_KIND, "Sec-Fetch-Site"),
                               server->settings.token, cookieToken, headerToken);
        if (verdict != PageVerdict::kAllowed) {
            return SendError(connection, 403, PageVerdictText(verdict));
        }
        return OpenStream(server, connection);
    }
    return SendError(connection, 404, "no such page");
}

void RequestDone(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*context);
    *context = nullptr;
}

// Ring lapses and heartbeats: the one thing that happens without an event.
void Tick(LiveServer* server) {
    auto lastBeat = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(server->lock);
    while (!server->stopping) {
        server->changed.wait_for(hold, std::chrono::milliseconds(250));
        if (server->stopping) {
            break;
        }
        std::vector<MHD_Connection*> resume = RefreshStateLocked(server);
        auto now = std::chrono::steady_clock::now();
        if (now - lastBeat >= std::chrono::milliseconds(kHeartbeatMs)) {
            lastBeat = now;
            std::vector<MHD_Connection*> more = QueueLocked(server, ": still here\n\n");
            resume.insert(resume.end(), more.begin(), more.end());
        }
        if (!resume.empty()) {
            hold.unlock();
            Resume(resume);
            hold.lock();
        }
    }
}

// A listening socket of our own: SO_REUSEADDR only (a restart over connections in TIME_WAIT),
// never SO_REUSEPORT, with which a second monitor would share the port.
int Listen(const std::string& host, int port, int* boundPort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *boundPort = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

// Many connections need many descriptors: the soft limit goes up to what the system allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kConnectionLimit + 256) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kConnectionLimit + 256);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::string PageStateJson(const BoxState& state, int64_t nowMs) {
    std::string json = "{\"attached\":" + std::to_string(state.attached) +
                       ",\"ringing\":" + (RingingAt(state, nowMs) ? "true" : "false") +
                       ",\"off_hook\":" + (state.offHook ? "true" : "false") + ",\"call\":";
    const char* outcome = CallOutcomeAt(state, nowMs);
    if (*outcome == '\0') {
        return json + "null}";
    }
    return json + "{\"number\":" + JsonString(state.number) +
           CallerInfoJsonMembers(state.number.empty() ? CallerInfo{} : LookUpCaller(state.number)) +
           ",\"started_ms\":" + std::to_string(state.callMs) +
           ",\"outcome\":" + JsonString(outcome) + "}}";
}

LiveServer* StartLiveServer(const LiveServerSettings& settings, std::string* message) {
    auto server = std::make_unique<LiveServer>();
    server->settings = settings;
    if (!settings.logPath.empty()) {
        std::string why;
        server->readerOpen = OpenCallLogReader(settings.logPath, &server->reader, &why) == 1;
        if (!server->readerOpen) {
            std::fprintf(stderr, "linebox-monitor: %s\n", why.c_str());
        }
    }
    int fd = Listen(settings.host, settings.port, &server->port);
    if (fd < 0) {
        *message = "cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
                   " (address in use or not of this machine)";
        if (server->readerOpen) {
            CloseCallLogReader(&server->reader);
        }
        return nullptr;
    }
    server->hosts = PageHosts(settings.host, server->port);
    server->cookieName = TokenCookieName(server->port);
    server->shownState = PageStateJson(server->box, NowMs());
    RaiseDescriptorLimit();
    LiveServer* raw = server.get();
    raw->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, Answer, raw, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutS, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        RequestDone, raw, MHD_OPTION_END);
    if (raw->daemon == nullptr) {
        close(fd);
        *message = "cannot start the page's server on " + settings.host + ":" +
                   std::to_string(server->port);
        if (raw->readerOpen) {
            CloseCallLogReader(&raw->reader);
        }
        return nullptr;
    }
    raw->ticker = std::thread(Tick, raw);
    return server.release();
}

int LiveServerPort(const LiveServer* server) {
    return server->port;
}

void PublishToPages(LiveServer* server, const char* name, const std::string& json) {
    std::string message = std::string("event: ") + name + "\ndata: " + json + "\n\n";
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        resume = QueueLocked(server, message);
    }
    Resume(resume);
}

void SetPageState(LiveServer* server, const BoxState& state) {
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        server->box = state;
        resume = RefreshStateLocked(server);
    }
    Resume(resume);
}

bool WaitForPage(LiveServer* server, int ms) {
    std::unique_lock<std::mutex> hold(server->lock);
    server->changed.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return server->pagesSeen > 0 || server->stopping; });
    return !server->stopping;
}

int OpenPageStreams(LiveServer* server) {
    std::lock_guard<std::mutex> hold(server->lock);
    int open = 0;
    for (const auto& stream : server->streams) {
        open += stream->ended ? 0 : 1;
    }
    return open;
}

std::string CallJsonFromLog(LiveServer* server, long long callId) {
    CallRow row;
    if (!server->readerOpen || !ReadCall(&server->reader, callId, &row)) {
        return "";
    }
    return CallRowJson(row);
}

void ReleasePages(LiveServer* server) {
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        server->stopping = true;
        for (const auto& stream : server->streams) {
            stream->ended = true;
            if (stream->suspended) {
                stream->suspended = false;
                resume.push_back(stream->connection);
            }
        }
    }
    Resume(resume);
    server->changed.notify_all();
}

void StopLiveServer(LiveServer* server) {
    if (server == nullptr) {
        return;
    }
    ReleasePages(server);
    if (server->ticker.joinable()) {
        server->ticker.join();
    }
    {
        // The ended streams finish on the server's thread; a page that reads nothing is cut
        // off by the stop below.
        std::unique_lock<std::mutex> hold(server->lock);
        server->changed.wait_for(hold, std::chrono::seconds(2),
                                 [&] { return server->streams.empty(); });
    }
    MHD_stop_daemon(server->daemon);
    if (server->readerOpen) {
        CloseCallLogReader(&server->reader);
    }
    delete server;
}
