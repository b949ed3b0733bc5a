// SPDX-License-Identifier: MIT
// The monitor's output, text or JSON, printed in order on the pumping thread.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tools/monitor/caller_info.h"
#include "tools/monitor/json_text.h"
#include "tools/monitor/monitor.h"

namespace {

struct OutputLine {
    bool toStderr;
    std::string text;
};

std::mutex g_printedLock;
std::condition_variable g_printedChanged;
int g_eventsPrinted = 0;

pthread_t g_printingThread;
std::atomic<bool> g_printingThreadSet{false};

// ISO 8601 local time with milliseconds and the zone: 2026-12-24T21:07:20.123+01:00.
std::string IsoTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", date, ts.tv_nsec / 1000000L, zone,
                  zone + 3);
    return text;
}

// The text mode's shorter clock: 21:07:20.123.
std::string ClockTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, ts.tv_nsec / 1000000L);
    return text;
}

void Write(const OutputLine& line) {
    FILE* stream = line.toStderr ? stderr : stdout;
    std::fputs(line.text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool OnPrintingThread() {
    return g_printingThreadSet.load() && pthread_equal(pthread_self(), g_printingThread);
}

// Prints at once on the pumping thread; from any other thread, queues the line behind what
// that thread has to handle.
void Emit(bool toStderr, std::string text) {
    OutputLine line{toStderr, std::move(text)};
    LbWindow window = g_window.load();
    if (OnPrintingThread() || window == nullptr || g_calls.postMessage == nullptr) {
        Write(line);
        return;
    }
    auto* posted = new OutputLine(std::move(line));
    if (g_calls.postMessage(window, kMsgPrint, 0, reinterpret_cast<intptr_t>(posted)) != 1) {
        Write(*posted);
        delete posted;
    }
}

bool CarriesDateStamp(int code) {
    return LbEventHasDateStamp(code) != 0;
}

// The key of a DTMF event (16, 34): "0".."9", "*", "#", or empty for the other symbols.
std::string DtmfKey(int code, intptr_t value) {
    if (code != LB_EVT_OFFHOOK_DTMF && code != LB_EVT_PARALLEL_DIALLING) {
        return "";
    }
    if (value >= 0 && value <= 9) {
        return std::string(1, static_cast<char>('0' + value));
    }
    return value == LB_DTMF_STAR ? "*" : value == LB_DTMF_HASH ? "#" : "";
}

// The caller as the text mode shows it after the number: name, the number as it is written
// where it differs from the box's text, and its type and area.
std::string CallerText(const std::string& number, const CallerInfo& caller) {
    std::string text;
    auto add = [&text](const std::string& part) {
        if (!part.empty()) {
            text += "  " + part;
        }
    };
    add(caller.name);
    add(caller.formatted != number ? caller.formatted : "");
    std::string kind = caller.type;
    if (!caller.area.empty()) {
        kind += (kind.empty() ? "" : ", ") + caller.area;
    }
    add(kind.empty() ? "" : "(" + kind + ")");
    return text;
}

}  // namespace

bool CarriesText(int code) {
    return LbEventCarriesText(code) != 0;
}

void SetPrintingThread() {
    g_printingThread = pthread_self();
    g_printingThreadSet = true;
}

std::string JsonEscape(const std::string& text) {
    return JsonEscapedText(text);
}

std::string HexBytes(const unsigned char* bytes, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += hex;
    }
    return out;
}

void Note(const std::string& text, const std::string& fields) {
    if (g_options.json) {
        Emit(false, "{\"type\":\"note\",\"time\":\"" + IsoTime() + "\",\"text\":\"" +
                        JsonEscape(text) + "\"" + fields + "}");
    } else {
        Emit(false, "-- " + text);
    }
}

void Error(const std::string& text, const std::string& fields) {
    if (g_options.json) {
        Emit(false, "{\"type\":\"error\",\"time\":\"" + IsoTime() + "\",\"message\":\"" +
                        JsonEscape(text) + "\"" + fields + "}");
    } else {
        Emit(true, "monitor: " + text);
    }
}

void CommandResult(const std::string& command, int index, int result,
                   const std::vector<unsigned char>& frame, const std::string& reason) {
    std::string frameHex = HexBytes(frame.data(), frame.size());
    if (g_options.json) {
        std::string line = "{\"type\":\"command\",\"time\":\"" + IsoTime() + "\",\"command\":\"" +
                           JsonEscape(command) + "\",\"result\":" + std::to_string(result) +
                           ",\"index\":" + std::to_string(index) + ",\"frame\":\"" + frameHex +
                           "\"";
        if (result != 1) {
            line += ",\"reason\":\"" + JsonEscape(reason) + "\"";
        }
        Emit(false, line + "}");
    } else if (result == 1) {
        Emit(false, "-- " + command + " -> sent: frame " + frameHex);
    } else {
        Emit(true, "monitor: " + command + " -> not sent: " + reason);
    }
}

int EventsPrinted() {
    std::lock_guard<std::mutex> hold(g_printedLock);
    return g_eventsPrinted;
}

bool WaitForEventsPrinted(int count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(g_printedLock);
    return g_printedChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                     [count] { return g_eventsPrinted >= count; });
}

namespace {

void CountPrintedEvent() {
    {
        std::lock_guard<std::mutex> hold(g_printedLock);
        ++g_eventsPrinted;
    }
    g_printedChanged.notify_all();
}

}  // namespace

void PrintEvent(int code, intptr_t value) {
    int slot = (code == 1 || code == 2) ? static_cast<int>(value) : g_calls.findUsbDvice(0);
    const char* gloss = LbEventGloss(code);
    std::string text;
    if (CarriesText(code)) {
        unsigned char bytes[LB_TEXT_CAPACITY] = {};
        int length = g_calls.readCallId(bytes);
        if (length > 0 && length <= LB_TEXT_CAPACITY) {
            text.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        }
    }
    std::string date;
    std::string number = text;
    if (CarriesDateStamp(code) && text.size() >= LB_TEXT_DATE_STAMP_LENGTH) {
        date = text.substr(0, LB_TEXT_DATE_STAMP_LENGTH);
        number = text.substr(LB_TEXT_DATE_STAMP_LENGTH);
    }
    CallerInfo caller;
    if (CarriesDateStamp(code)) {
        caller = LookUpCaller(number);
    }
    char head[160];
    if (g_options.json) {
        std::snprintf(head, sizeof head, "\",\"slot\":%d,\"code\":%d,\"event\":\"", slot, code);
        std::string line = "{\"type\":\"event\",\"time\":\"" + IsoTime() + head +
                           JsonEscape(gloss ? gloss : "") + "\"";
        if (!DtmfKey(code, value).empty()) {
            line += ",\"key\":\"" + DtmfKey(code, value) + "\"";
        }
        line += ",\"value\":" + std::to_string(static_cast<long>(value));
        if (CarriesText(code)) {
            line += ",\"text\":\"" + JsonEscape(text) + "\"";
        }
        if (CarriesDateStamp(code)) {
            line += ",\"date\":\"" + JsonEscape(date) + "\",\"number\":\"" + JsonEscape(number) +
                    "\"" + CallerInfoJsonMembers(caller);
        }
        Emit(false, line + "}");
        CountPrintedEvent();
        return;
    }
    std::snprintf(head, sizeof head, "  slot %-3d  event %3d  %-32s value %ld", slot, code,
                  gloss ? gloss : "(unnamed)", static_cast<long>(value));
    std::string line = ClockTime() + head;
    if (CarriesDateStamp(code)) {
        if (!date.empty()) {
            line += "  date " + date.substr(0, 2) + "-" + date.substr(2, 2) + " " +
                    date.substr(4, 2) + ":" + date.substr(6, 2);
        }
        line += "  number \"" + number + "\"" + CallerText(number, caller);
    } else if (CarriesText(code)) {
        line += "  text \"" + text + "\"";
    } else if (!DtmfKey(code, value).empty()) {
        line += "  key " + DtmfKey(code, value);
    }
    Emit(false, line);
    CountPrintedEvent();
}

void PrintPosted(intptr_t posted) {
    auto* line = reinterpret_cast<OutputLine*>(posted);
    Write(*line);
    delete line;
}

void FlushOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
}
