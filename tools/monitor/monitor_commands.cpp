// SPDX-License-Identifier: MIT
// Commands typed on standard input, one a line:
//   send INDEX [HEX BYTES...]   SendCmd by index, e.g. "send 0" or "send 27 12 34"
//   dial DIGITS                 the dial command (index 14) with a dial string
//   plug [MODEL] | unplug       plug a simulated box (model 1..4) or unplug it
//   feed HEX BYTES...           bytes from the simulated box, e.g. "feed FF 01 E5"
//   help | quit
// Every command is answered: a result, or an error saying what was wrong.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>

#include "tools/monitor/monitor.h"

namespace {

constexpr int kCommandCount = 54;      // indexes 0..53 have a command
constexpr size_t kPayloadLimit = 252;  // what a 256-byte frame holds
constexpr size_t kDialLimit = 48;      // characters the dial command dials
constexpr int kEventWaitMs = 3000;
constexpr const char* kCommandList = "send, dial, plug, unplug, feed, help, quit";

// The frame the send-trace callback saw last; SendCmd calls it on the sending thread.
std::mutex g_sentLock;
std::vector<unsigned char> g_sentFrame;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// One byte written as one or two hex digits; false for anything else.
bool ParseByte(const std::string& word, unsigned char* out) {
    if (word.empty() || word.size() > 2) {
        return false;
    }
    unsigned value = 0;
    for (char c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
    }
    *out = static_cast<unsigned char>(value);
    return true;
}

// Hex bytes from words[first..]; false with an error naming the word that is not a byte.
bool ParseBytes(const char* verb, const std::vector<std::string>& words, size_t first,
                std::vector<unsigned char>* bytes) {
    for (size_t i = first; i < words.size(); ++i) {
        unsigned char byte = 0;
        if (!ParseByte(words[i], &byte)) {
            Error(std::string(verb) + ": \"" + words[i] +
                  "\" is not a byte: write each byte as two hex digits, 00..FF");
            return false;
        }
        bytes->push_back(byte);
    }
    return true;
}

std::string RefusalReason(int index) {
    if (index >= kCommandCount) {
        return "index " + std::to_string(index) + " has no command (indexes are 0..53)";
    }
    if (g_calls.findUsbDvice(0) == 0) {
        return "no box is open";
    }
    return "the box did not take the frame (or the index is disabled)";
}

int Send(const std::string& line, int index, const std::vector<unsigned char>& payload) {
    {
        std::lock_guard<std::mutex> hold(g_sentLock);
        g_sentFrame.clear();
    }
    int result = g_calls.sendCmd(static_cast<unsigned char>(index),
                                 static_cast<unsigned char>(payload.size()), payload.data());
    std::vector<unsigned char> frame;
    {
        std::lock_guard<std::mutex> hold(g_sentLock);
        frame = g_sentFrame;
    }
    CommandResult(line, index, result, frame, result == 1 ? "" : RefusalReason(index));
    int box = g_simBox.load();
    if (result == 1 && box > 0) {
        ShowBoxReports(box, frame.size());
    }
    return result;
}

// Whole frames (FF, length L, L bytes) in the bytes: each gives the host at least one event.
int CountFrames(const std::vector<unsigned char>& bytes) {
    int frames = 0;
    size_t i = 0;
    while (i + 1 < bytes.size()) {
        if (bytes[i] != 0xFF) {
            ++i;
            continue;
        }
        size_t end = i + 2 + bytes[i + 1];
        if (end > bytes.size()) {
            break;
        }
        ++frames;
        i = end;
    }
    return frames;
}

bool NeedsSimulatedBox(const char* verb) {
    if (g_calls.simPlugBox == nullptr) {
        Error(std::string(verb) + ": only with the simulated box (--sim)");
        return false;
    }
    return true;
}

}  // namespace

int LINEBOX_CALL KeepSentFrame(const unsigned char* bytes, int) {
    // The frame's own length byte says how long it is, whatever the write's result.
    if (bytes != nullptr) {
        std::lock_guard<std::mutex> hold(g_sentLock);
        g_sentFrame.assign(bytes, bytes + bytes[1] + 2);
    }
    return 0;
}

bool RunCommand(const std::string& line) {
    std::vector<std::string> words = Words(line);
    if (words.empty()) {
        return true;
    }
    const std::string& verb = words[0];
    if (verb == "quit") {
        return false;
    }
    if (verb == "help") {
        Note(std::string("commands: ") + kCommandList);
    } else if (verb == "send") {
        char* end = nullptr;
        long index = words.size() > 1 ? std::strtol(words[1].c_str(), &end, 10) : -1;
        if (words.size() < 2 || *end != '\0' || index < 0 || index > 255) {
            Error("send: usage: send INDEX [HEX BYTES...], INDEX 0..53");
            return true;
        }
        std::vector<unsigned char> payload;
        if (!ParseBytes("send", words, 2, &payload)) {
            return true;
        }
        if (payload.size() > kPayloadLimit) {
            Error("send: at most 252 payload bytes fit a frame, not " +
                  std::to_string(payload.size()));
            return true;
        }
        Send(line, static_cast<int>(index), payload);
    } else if (verb == "dial") {
        // The dial string is the rest of the line as typed.
        size_t start = line.find_first_not_of(" \t", line.find("dial") + 4);
        std::string digits = start == std::string::npos ? "" : line.substr(start);
        while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) {
            digits.pop_back();
        }
        if (digits.size() > kDialLimit) {
            Error("dial: at most 48 characters are dialled, not " + std::to_string(digits.size()));
            return true;
        }
        Send(line, LB_CMD_DIAL, std::vector<unsigned char>(digits.begin(), digits.end()));
    } else if (verb == "plug") {
        if (!NeedsSimulatedBox("plug")) {
            return true;
        }
        long model = words.size() > 1 ? std::strtol(words[1].c_str(), nullptr, 10) : 1;
        if (g_simBox.load() > 0) {
            Error("plug: a simulated box is plugged already (unplug it first)");
        } else if (model < 1 || model > 4) {
            Error("plug: the model is 1..4");
        } else {
            int before = EventsPrinted();
            int box = g_calls.simPlugBox(static_cast<int>(model));
            if (box <= 0) {
                Error("plug: the simulated box could not be plugged");
            } else {
                g_simBox = box;
                Note("a simulated box (model " + std::to_string(model) + ") is plugged");
                // The next command finds the box open: event 1 has been printed.
                g_calls.simWaitReading(box, kEventWaitMs);
                WaitForEventsPrinted(before + 1, kEventWaitMs);
            }
        }
    } else if (verb == "unplug") {
        if (!NeedsSimulatedBox("unplug")) {
            return true;
        }
        int box = g_simBox.exchange(0);
        if (box <= 0) {
            Error("unplug: no simulated box is plugged");
        } else {
            Note("the box is unplugged");
            int before = EventsPrinted();
            g_calls.simUnplug(box);
            WaitForEventsPrinted(before + 1, kEventWaitMs);  // event 2: the box is gone
        }
    } else if (verb == "feed") {
        if (!NeedsSimulatedBox("feed")) {
            return true;
        }
        std::vector<unsigned char> bytes;
        if (!ParseBytes("feed", words, 1, &bytes)) {
            return true;
        }
        int box = g_simBox.load();
        if (bytes.empty()) {
            Error("feed: usage: feed HEX BYTES..., e.g. feed FF 01 E5");
        } else if (box <= 0) {
            Error("feed: no simulated box is plugged");
        } else {
            int before = EventsPrinted();
            if (g_calls.simFeedBytes(box, bytes.data(), static_cast<int>(bytes.size()), 0) < 0) {
                Error("feed: the box could not queue the bytes");
            } else {
                // The next command's output follows these bytes' events.
                g_calls.simWaitInputTaken(box, kEventWaitMs);
                WaitForEventsPrinted(before + CountFrames(bytes), kEventWaitMs);
            }
        }
    } else {
        Error("unknown command \"" + verb + "\" (" + kCommandList + ")");
    }
    return true;
}

void ReadCommands(LbWindow window) {
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!RunCommand(line)) {
            g_calls.postMessage(window, kMsgQuit, 0, 0);
            return;
        }
    }
    g_calls.postMessage(window, kMsgStdinClosed, 0, 0);
}

int DialFromPage(const std::string& digits) {
    return Send("dial " + digits + " (from the page)", LB_CMD_DIAL,
                std::vector<unsigned char>(digits.begin(), digits.end()));
}
