// SPDX-License-Identifier: MIT
#include "trace/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

std::atomic<int> g_traceEnabled{0};

constexpr int kTraceLogBuffer = 4096;
constexpr int kTaggedBuffer = 1024;
constexpr int kHexDumpField = 80;
constexpr int kBytesPerLine = 16;
constexpr int kHexColumns = 48;
constexpr int kCountColumn = 48;
constexpr int kFirstCharColumn = 53;
constexpr int kLaterCharColumn = 52;

}  // namespace

int TraceEnabled() {
    return g_traceEnabled.load(std::memory_order_relaxed);
}

void SetTraceEnabled(int enabled) {
    g_traceEnabled.store(enabled, std::memory_order_relaxed);
}

void TraceLog(const char* format, ...) {
    if (!PlatDebugOutputActive()) {
        return;
    }
    char line[kTraceLogBuffer];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, kTraceLogBuffer - 1, format, args);
    va_end(args);
    // A text that does not fit is dropped whole rather than cut.
    if (n < 0 || n >= kTraceLogBuffer - 1) {
        n = 0;
    }
    line[n] = '\n';
    line[n + 1] = '\0';
    PlatDebugOutput(line);
}

void TraceLogTagged(const char* tag, int lineNumber, const char* format, ...) {
    if (!PlatDebugOutputActive()) {
        return;
    }
    char line[kTaggedBuffer];
    int used = std::snprintf(line, kTaggedBuffer - 1,
                             "[%lu-%s.%d]: ", static_cast<unsigned long>(PlatTickCount()), tag,
                             lineNumber);
    if (used < 0) {
        used = 0;
    }
    if (used > kTaggedBuffer - 2) {
        used = kTaggedBuffer - 2;
    }
    va_list args;
    va_start(args, format);
    int n =
        std::vsnprintf(line + used, static_cast<size_t>(kTaggedBuffer - 1 - used), format, args);
    va_end(args);
    if (n > 0) {
        used += n;
    }
    // Overlong lines are cut, keeping room for the newline.
    if (used > kTaggedBuffer - 2) {
        used = kTaggedBuffer - 2;
    }
    line[used] = '\n';
    line[used + 1] = '\0';
    PlatDebugOutput(line);
}

namespace {

struct HexDumpLine {
    char field[kHexDumpField + 1];
    int bytes;
    bool first;

    void Start(bool isFirst, int total) {
        std::memset(field, ' ', kHexDumpField);
        field[kHexDumpField] = '\0';
        bytes = 0;
        first = isFirst;
        if (isFirst) {
            char count[16];
            int n = std::snprintf(count, sizeof count, "%03X ", static_cast<unsigned>(total));
            // Columns 48..52 at most: a count above 0xFFFF would not fit and is cut.
            if (n > 5) {
                n = 5;
            }
            std::memcpy(field + kCountColumn, count, static_cast<size_t>(n));
        }
    }

    void Add(unsigned char b) {
        static const char kHex[] = "0123456789ABCDEF";
        char* hex = field + bytes * 3;
        hex[0] = kHex[b >> 4];
        hex[1] = kHex[b & 0x0F];
        hex[2] = ',';
        int charColumn = (first ? kFirstCharColumn : kLaterCharColumn) + bytes;
        field[charColumn] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : ' ';
        ++bytes;
    }

    void Write() {
        int end = (first ? kFirstCharColumn : kLaterCharColumn) + bytes;
        field[end] = '\0';
        TraceLog(first ? ">%s\r\n" : "|%s\r\n", field);
    }
};

static_assert(kBytesPerLine * 3 == kHexColumns, "hex area width");

}  // namespace

void TraceHexDump(const unsigned char* bytes, int count) {
    // Nothing to format for a channel that takes nothing.
    if (!PlatDebugOutputActive()) {
        return;
    }
    if (bytes != nullptr && count > 0) {
        HexDumpLine line;
        line.Start(true, count);
        for (int i = 0; i < count; ++i) {
            line.Add(bytes[i]);
            if (line.bytes == kBytesPerLine) {
                line.Write();
                line.Start(false, count);
            }
        }
        if (line.bytes > 0) {
            line.Write();
        }
    }
    TraceLog("---\r\n");
}
