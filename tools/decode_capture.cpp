// SPDX-License-Identifier: MIT
// decode_capture: replays a capture of box bytes through the real event decoder and prints each
// event as a person reads it.
//
// A capture is hex text, one device read per line, as a host logs it from the receive-trace
// callback:
//     [milliseconds:] FF 0B D1 00 10 ...    # comment
// Bytes may be separated by spaces, commas or tabs. The optional time stamp is the tick of the
// read, so that the 5000 ms gap rule replays; a line without one follows the previous read at
// once. Lines that are empty or hold only a comment are skipped.
//
// Usage: decode_capture [--trace] [--clock MMDDHHMM] capture.hex   ("-" reads standard input)
//   --trace   also print the library's trace lines
//   --clock   the local time that caller IDs without a number are stamped with
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/driver_table.h"
#include "base/host_window.h"
#include "decode/receive_callback.h"
#include "decode/value_rules.h"
#include "linebox.h"
#include "platform/platform.h"
#include "protocol/event_names.h"

namespace {

struct Read {
    int line;
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

struct Options {
    bool trace = false;
    bool fixedClock = false;
    PlatLocalTime clock = {};
    const char* path = nullptr;
};

// ---- Capture parsing ------------------------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses one line; false with a message for text that is neither a stamp, hex bytes nor a
// comment. *hasRead is false for lines without bytes.
bool ParseLine(std::string text, uint32_t* tick, std::vector<uint8_t>* bytes, bool* hasRead,
               std::string* error) {
    size_t hash = text.find('#');
    if (hash != std::string::npos) {
        text.erase(hash);
    }
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    size_t colon = text.find(':', i);
    if (colon != std::string::npos) {
        std::string stamp = text.substr(i, colon - i);
        while (!stamp.empty() && std::isspace(static_cast<unsigned char>(stamp.back()))) {
            stamp.pop_back();
        }
        char* end = nullptr;
        unsigned long value = std::strtoul(stamp.c_str(), &end, 10);
        if (stamp.empty() || *end != '\0' || value > 0xFFFFFFFFul) {
            *error = "bad time stamp \"" + stamp + "\"";
            return false;
        }
        *tick = static_cast<uint32_t>(value);
        i = colon + 1;
    }
    bytes->clear();
    // Bytes are runs of hex digits, two digits a byte ("FF 0B" or "FF0B").
    bool stamped = colon != std::string::npos;
    bool firstRun = true;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            ++i;
            continue;
        }
        if (HexDigit(c) < 0) {
            *error = std::string("unexpected character '") + c + "'";
            return false;
        }
        size_t end = i;
        bool decimal = true;
        while (end < text.size() && HexDigit(text[end]) >= 0) {
            decimal = decimal && std::isdigit(static_cast<unsigned char>(text[end]));
            ++end;
        }
        std::string run = text.substr(i, end - i);
        if (run.size() % 2 != 0) {
            if (firstRun && !stamped && decimal && end < text.size()) {
                *error = "\"" + run + "\" is not hex bytes; a time stamp ends with a colon (\"" +
                         run + ": ...\")";
            } else {
                *error = "\"" + run + "\" has an odd number of digits: a hex byte needs two";
            }
            return false;
        }
        for (size_t k = 0; k < run.size(); k += 2) {
            bytes->push_back(static_cast<uint8_t>(HexDigit(run[k]) * 16 + HexDigit(run[k + 1])));
        }
        firstRun = false;
        i = end;
    }
    *hasRead = !bytes->empty();
    return true;
}

bool LoadCapture(const char* path, std::vector<Read>* reads) {
    FILE* file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "decode_capture: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    uint32_t tick = 0;
    int lineNumber = 0;
    std::string line;
    bool ok = true;
    int c;
    do {
        c = std::fgetc(file);
        if (c != EOF && c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (c == EOF && line.empty()) {
            break;
        }
        ++lineNumber;
        std::vector<uint8_t> bytes;
        bool hasRead = false;
        std::string error;
        if (!ParseLine(line, &tick, &bytes, &hasRead, &error)) {
            std::fprintf(stderr, "%s:%d: %s\n", path, lineNumber, error.c_str());
            ok = false;
            break;
        }
        if (hasRead) {
            reads->push_back({lineNumber, tick, bytes});
        }
        line.clear();
    } while (c != EOF);
    // A directory opens but cannot be read: it is no capture, and not an empty one.
    if (ok && std::ferror(file)) {
        std::fprintf(stderr, "decode_capture: cannot read %s: %s\n", path, std::strerror(errno));
        ok = false;
    }
    if (file != stdin) {
        std::fclose(file);
    }
    return ok;
}

// ---- The decoder's surroundings -------------------------------------------------------------

// The device: one decode buffer, and the bytes of the current read.
LbDecodeBuffer g_decodeBuffer;
const Read* g_current;
size_t g_taken;
uint32_t g_tick;
bool g_traceOutput;
PlatLocalTime g_clock;
int g_events;

int LINEBOX_CALL ReadCaptured(int, unsigned char* buffer, int capacity, int, int) {
    if (g_current == nullptr || capacity <= 0) {
        return 0;
    }
    size_t left = g_current->bytes.size() - g_taken;
    size_t n = left < static_cast<size_t>(capacity) ? left : static_cast<size_t>(capacity);
    std::memcpy(buffer, g_current->bytes.data() + g_taken, n);
    g_taken += n;
    return static_cast<int>(n);
}

LbDecodeBuffer* LINEBOX_CALL CapturedDecodeBuffer(int) {
    return &g_decodeBuffer;
}

uint32_t CaptureTick() {
    return g_tick;
}

void PrintTrace(const char* text) {
    if (!g_traceOutput) {
        return;
    }
    // Trace lines end in "\n", "\r\n\n" or "\n\n": print each as one indented line.
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    // The event names in the trace are code page 936 bytes: shown as escapes, not mojibake.
    std::string shown;
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
    }
    std::printf("          | %s\n", shown.c_str());
}

void IgnoreText(const char*) {}
int AnyWindow(PlatWindow) {
    return 1;
}
void FixedClock(PlatLocalTime* out) {
    *out = g_clock;
}

bool CarriesText(int code) {
    return code == 14 || code == 24 || code == 25 || code == 26 || code == 35 || code == 36;
}

int PrintEvent(PlatWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message != LINEBOX_EVENT_MESSAGE) {
        return 1;
    }
    ++g_events;
    const int code = static_cast<int>(wParam);
    const char* gloss = LbEventGloss(code);
    std::printf("%8lu  %3d  %-30s ", static_cast<unsigned long>(g_tick), code,
                gloss != nullptr ? gloss : "?");
    if (code == LB_EVT_VERIFY_RESULT) {
        std::printf("block");
        for (const auto& b : g_verificationBlock.bytes) {
            std::printf(" %02X", b.load());
        }
    } else {
        std::printf("%ld", static_cast<long>(lParam));
    }
    if (CarriesText(code)) {
        // The event is posted once its text is complete, so the host's reader finds it.
        unsigned char text[128];
        int n = ReadCallId(text);
        std::printf("  \"%.*s\"", n, reinterpret_cast<const char*>(text));
    }
    std::printf("\n");
    return 1;
}

bool ParseClock(const char* text, PlatLocalTime* out) {
    if (std::strlen(text) != 8) {
        return false;
    }
    int v[4];
    for (int i = 0; i < 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[2 * i])) ||
            !std::isdigit(static_cast<unsigned char>(text[2 * i + 1]))) {
            return false;
        }
        v[i] = (text[2 * i] - '0') * 10 + (text[2 * i + 1] - '0');
    }
    *out = {v[0], v[1], v[2], v[3]};
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) {
            options->trace = true;
        } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
            if (!ParseClock(argv[++i], &options->clock)) {
                return false;
            }
            options->fixedClock = true;
        } else if (options->path == nullptr && (argv[i][0] != '-' || argv[i][1] == '\0')) {
            options->path = argv[i];
        } else {
            return false;
        }
    }
    return options->path != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        // Installed as linebox-decode: the usage names the program as it was called.
        const char* name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "linebox-decode";
        if (const char* slash = std::strrchr(name, '/')) {
            name = slash + 1;
        }
        std::fprintf(stderr, "usage: %s [--trace] [--clock MMDDHHMM] capture.hex\n", name);
        return 2;
    }
    std::vector<Read> reads;
    if (!LoadCapture(options.path, &reads)) {
        return 1;
    }

    g_traceOutput = options.trace;
    g_clock = options.clock;
    g_platformCalls.tickCount = CaptureTick;
    g_platformCalls.debugOutput = PrintTrace;
    g_platformCalls.standardOutput = IgnoreText;
    g_platformCalls.postMessage = PrintEvent;
    g_platformCalls.isWindow = AnyWindow;
    if (options.fixedClock) {
        g_platformCalls.localTime = FixedClock;
    }
    // A started library's window: the decoder posts its events there, and PrintEvent prints them.
    g_hostWindow.store(reinterpret_cast<LbWindow>(0x7001));
    g_driverTable.readUsbDev = ReadCaptured;
    g_driverTable.getDecodeBuff = CapturedDecodeBuffer;

    std::printf("%8s  %3s  %-30s %s\n", "ms", "evt", "meaning", "value");
    for (const Read& read : reads) {
        g_current = &read;
        g_taken = 0;
        g_tick = read.tick;
        // As a reader thread does after queuing a report.
        ReceiveCallback(1);
    }
    g_current = nullptr;
    std::printf("%zu reads, %d events", reads.size(), g_events);
    if (g_decodeBuffer.assembledLength > 0) {
        std::printf(", %d bytes still held", g_decodeBuffer.assembledLength);
    }
    std::printf("\n");
    return 0;
}
