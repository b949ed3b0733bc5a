#include "tools/monitor/live_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/monitor/call_log_query.h"
#include "tools/monitor/caller_names.h"
#include "tools/monitor/live_page.h"
#include "tools/monitor/page_guard.h"

namespace {

// Pages open at once; each holds a server thread while it listens.
constexpr size_t kMaxPages = 8;
// Messages queued for one page before it counts as gone.
constexpr size_t kMaxQueued = 1000;
constexpr int kPerDayDays = 14;

struct Page {
    std::deque<std::string> queue;
    bool dropped = false;
};

void SetSafetyHeaders(httplib::Response& response) {
    // Nothing from outside the machine, no framing (a framed page could be clicked into
    // dialling), no guessing of types.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

void Answer(httplib::Response& response, int status, const std::string& json) {
    response.status = status;
    response.set_content(json, "application/json");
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

bool NumberQueryValid(const std::string& number) {
    if (number.size() > 32) {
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

const char* VerdictText(PageVerdict verdict) {
    switch (verdict) {
        case PageVerdict::kWrongHost:
            return "wrong host";
        case PageVerdict::kWrongOrigin:
            return "not from the page's own origin";
        case PageVerdict::kNoToken:
            return "no token";
        case PageVerdict::kWrongToken:
            return "wrong token";
        case PageVerdict::kAllowed:
            break;
    }
    return "allowed";
}

}  // namespace

struct LiveServer {
    LiveServerSettings settings;
    int port = 0;
    std::vector<std::string> hosts;
    httplib::Server http;
    std::thread listener;
    std::atomic<bool> listenEnded{false};
    CallLogReader reader;
    bool readerOpen = false;

    std::mutex lock;
    std::condition_variable changed;
    std::list<std::shared_ptr<Page>> pages;
    std::string state = "{}";
    int pagesSeen = 0;
    bool stopping = false;
};

namespace {

void AddRoutes(LiveServer* server) {
    httplib::Server& http = server->http;
    http.set_pre_routing_handler(
        [server](const httplib::Request& request, httplib::Response& response) {
            SetSafetyHeaders(response);
            if (!PageHostAllowed(server->hosts, request.get_header_value("Host"))) {
                Answer(response, 403, "{\"error\":\"wrong host\"}");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kLivePageHtml, "text/html; charset=utf-8");
    });
    http.Get("/page.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kLivePageScript, "text/javascript; charset=utf-8");
    });
    http.Get("/page.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kLivePageStyle, "text/css; charset=utf-8");
    });
    http.Get("/state", [server](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold(server->lock);
        Answer(response, 200, server->state);
    });
    http.Get("/calls", [server](const httplib::Request& request, httplib::Response& response) {
        std::string number = request.get_param_value("number");
        std::string day = request.get_param_value("date");
        if (!NumberQueryValid(number) || !DayValid(day)) {
            Answer(response, 400, "{\"error\":\"number: digits; date: YYYY-MM-DD\"}");
            return;
        }
        std::vector<CallRow> rows;
        if (server->readerOpen && !SearchCalls(&server->reader, number, day, 500, &rows)) {
            Answer(response, 500, "{\"error\":\"the call log cannot be read\"}");
            return;
        }
        std::string json =
            std::string("{\"log\":") + (server->readerOpen ? "true" : "false") + ",\"calls\":[";
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) {
                json += ',';
            }
            json += CallRowJson(rows[i]);
        }
        Answer(response, 200, json + "]}");
    });
    http.Get("/calls/per-day", [server](const httplib::Request&, httplib::Response& response) {
        std::vector<DayCount> days;
        auto now = std::chrono::system_clock::now().time_since_epoch();
        long long since = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() -
                          static_cast<long long>(kPerDayDays) * 86400000LL;
        if (server->readerOpen && !CountCallsPerDay(&server->reader, since, &days)) {
            Answer(response, 500, "{\"error\":\"the call log cannot be read\"}");
            return;
        }
        std::string json = "{\"days\":[";
        for (size_t i = 0; i < days.size(); ++i) {
            json += std::string(i ? "," : "") + "{\"day\":" + JsonString(days[i].day) +
                    ",\"calls\":" + std::to_string(days[i].calls) + "}";
        }
        Answer(response, 200, json + "]}");
    });
    http.Post("/dial", [server](const httplib::Request& request, httplib::Response& response) {
        PageVerdict verdict = CheckDialRequest(
            server->hosts, request.get_header_value("Host"), request.get_header_value("Origin"),
            server->settings.token, request.get_header_value("X-Linebox-Token"));
        if (verdict != PageVerdict::kAllowed) {
            std::fprintf(stderr, "linebox-monitor: dial from the page refused: %s\n",
                         VerdictText(verdict));
            Answer(response, 403,
                   std::string("{\"error\":") + JsonString(VerdictText(verdict)) + "}");
            return;
        }
        if (!DialStringValid(request.body)) {
            Answer(response, 400, "{\"error\":\"dial 1 to 48 of 0-9 * # P B C\"}");
            return;
        }
        int result = server->settings.dial ? server->settings.dial(request.body) : 0;
        Answer(response, result == 1 ? 200 : 502, "{\"result\":" + std::to_string(result) + "}");
    });
    // A name for a caller, stored in the log beside the contacts' names and winning over them:
    // form fields number (as the box gave it) and name (empty removes the stored one). The
    // same checks as a dial.
    http.Post("/names", [server](const httplib::Request& request, httplib::Response& response) {
        PageVerdict verdict = CheckDialRequest(
            server->hosts, request.get_header_value("Host"), request.get_header_value("Origin"),
            server->settings.token, request.get_header_value("X-Linebox-Token"));
        if (verdict != PageVerdict::kAllowed) {
            Answer(response, 403,
                   std::string("{\"error\":") + JsonString(VerdictText(verdict)) + "}");
            return;
        }
        if (server->settings.logPath.empty()) {
            Answer(response, 409, "{\"error\":\"no call log to store names in\"}");
            return;
        }
        std::string number = request.get_param_value("number");
        std::string name = request.get_param_value("name");
        if (!NumberQueryValid(number) || number.empty() || number == "P" || number == "O" ||
            !CallerNameValid(name)) {
            Answer(response, 400,
                   "{\"error\":\"number: the caller's number; name: at most 100 bytes of UTF-8 "
                   "without control characters\"}");
            return;
        }
        CallerInfo caller;
        std::string why;
        if (!StoreCallerName(server->settings.logPath, number, name, &caller, &why)) {
            std::fprintf(stderr, "linebox-monitor: %s\n", why.c_str());
            Answer(response, 500, "{\"error\":" + JsonString(why) + "}");
            return;
        }
        std::string json =
            "{\"number\":" + JsonString(number) + CallerInfoJsonMembers(caller) + "}";
        PublishToPages(server, "name", json);
        Answer(response, 200, json);
    });
    http.Get("/events", [server](const httplib::Request&, httplib::Response& response) {
        auto page = std::make_shared<Page>();
        {
            std::lock_guard<std::mutex> hold(server->lock);
            if (server->pages.size() >= kMaxPages || server->stopping) {
                Answer(response, 503, "{\"error\":\"too many pages open\"}");
                return;
            }
            page->queue.push_back("retry: 1000\nevent: state\ndata: " + server->state + "\n\n");
            server->pages.push_back(page);
            ++server->pagesSeen;
        }
        server->changed.notify_all();
        response.set_chunked_content_provider(
            "text/event-stream",
            [server, page](size_t, httplib::DataSink& sink) {
                std::deque<std::string> batch;
                {
                    std::unique_lock<std::mutex> hold(server->lock);
                    server->changed.wait_for(hold, std::chrono::seconds(15), [&] {
                        return server->stopping || page->dropped || !page->queue.empty();
                    });
                    if (server->stopping || page->dropped) {
                        return false;
                    }
                    batch.swap(page->queue);
                }
                if (batch.empty()) {
                    batch.push_back(": still here\n\n");
                }
                for (const std::string& message : batch) {
                    if (!sink.write(message.data(), message.size())) {
                        return false;
                    }
                }
                return true;
            },
            [server, page](bool) {
                std::lock_guard<std::mutex> hold(server->lock);
                server->pages.remove(page);
            });
    });
}

}  // namespace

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
    server->http.new_task_queue = [] { return new httplib::ThreadPool(kMaxPages + 8); };
    // The library's default also sets SO_REUSEPORT, with which a second monitor would share
    // the port and take half of the page's requests. Only a restart over connections still in
    // TIME_WAIT is allowed.
    server->http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->http.set_keep_alive_timeout(1);
    server->http.set_payload_max_length(4096);
    AddRoutes(server.get());
    if (settings.port == 0) {
        server->port = server->http.bind_to_any_port(settings.host);
    } else if (server->http.bind_to_port(settings.host, settings.port)) {
        server->port = settings.port;
    } else {
        server->port = -1;
    }
    if (server->port <= 0) {
        *message = "cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
                   " (address in use or not of this machine)";
        if (server->readerOpen) {
            CloseCallLogReader(&server->reader);
        }
        return nullptr;
    }
    server->hosts = PageHosts(settings.host, server->port);
    LiveServer* raw = server.get();
    server->listener = std::thread([raw] {
        raw->http.listen_after_bind();
        raw->listenEnded = true;
    });
    // A stop before the listener runs would be missed by the library and leave it in accept
    // for good: the start returns once it runs (a few milliseconds).
    while (!raw->http.is_running() && !raw->listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.release();
}

int LiveServerPort(const LiveServer* server) {
    return server->port;
}

void PublishToPages(LiveServer* server, const char* name, const std::string& json) {
    std::string message = std::string("event: ") + name + "\ndata: " + json + "\n\n";
    {
        std::lock_guard<std::mutex> hold(server->lock);
        for (const auto& page : server->pages) {
            if (page->queue.size() >= kMaxQueued) {
                page->dropped = true;  // a page that reads nothing is let go
            } else {
                page->queue.push_back(message);
            }
        }
    }
    server->changed.notify_all();
}

void SetPageState(LiveServer* server, const std::string& json) {
    std::lock_guard<std::mutex> hold(server->lock);
    server->state = json;
}

bool WaitForPage(LiveServer* server, int ms) {
    std::unique_lock<std::mutex> hold(server->lock);
    server->changed.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return server->pagesSeen > 0 || server->stopping; });
    return !server->stopping;
}

std::string CallJsonFromLog(LiveServer* server, long long callId) {
    CallRow row;
    if (!server->readerOpen || !ReadCall(&server->reader, callId, &row)) {
        return "";
    }
    return CallRowJson(row);
}

void ReleasePages(LiveServer* server) {
    {
        std::lock_guard<std::mutex> hold(server->lock);
        server->stopping = true;
    }
    server->changed.notify_all();
}

void StopLiveServer(LiveServer* server) {
    if (server == nullptr) {
        return;
    }
    ReleasePages(server);
    server->http.stop();
    if (server->listener.joinable()) {
        server->listener.join();
    }
    if (server->readerOpen) {
        CloseCallLogReader(&server->reader);
    }
    delete server;
}
