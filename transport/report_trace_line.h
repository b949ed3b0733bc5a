// SPDX-License-Identifier: MIT
// A trace line of transferred bytes, built in a fixed buffer on the stack. A field that would
// not fit is left out, together with every later one, and the line ends in " ..." instead, so
// a long transfer never overruns the buffer.
#ifndef LINEBOX_TRANSPORT_REPORT_TRACE_LINE_H
#define LINEBOX_TRANSPORT_REPORT_TRACE_LINE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "trace/trace.h"

// Capacity counts the text, its ending and the terminating zero, as a plain char array of
// that size would; the marker of a cut line gets room of its own.
template <size_t Capacity>
class ReportTraceLine {
public:
    ReportTraceLine(const char* start, const char* ending) : ending_(ending) {
        used_ = std::strlen(start);
        if (used_ + std::strlen(ending_) + 1 > Capacity) {
            used_ = 0;
            cut_ = true;
        }
        std::memcpy(text_, start, used_);
        text_[used_] = '\0';
    }

    void Add(const char* format, ...) LB_PRINTF_FORMAT(2, 3) {
        if (cut_) {
            return;
        }
        char field[32];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(field, sizeof field, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= sizeof field ||
            used_ + static_cast<size_t>(n) + std::strlen(ending_) + 1 > Capacity) {
            cut_ = true;
            return;
        }
        std::memcpy(text_ + used_, field, static_cast<size_t>(n) + 1);
        used_ += static_cast<size_t>(n);
    }

    // The finished line: the fields, the marker when some were left out, then the ending.
    const char* Finish() {
        size_t at = used_;
        if (cut_) {
            std::memcpy(text_ + at, kCutMarker, sizeof kCutMarker - 1);
            at += sizeof kCutMarker - 1;
        }
        size_t endingLength = std::strlen(ending_);
        std::memcpy(text_ + at, ending_, endingLength);
        text_[at + endingLength] = '\0';
        return text_;
    }

    bool Cut() const { return cut_; }

private:
    static constexpr char kCutMarker[] = " ...";
    char text_[Capacity + sizeof kCutMarker];
    size_t used_ = 0;
    bool cut_ = false;
    const char* ending_;
};

#endif  // LINEBOX_TRANSPORT_REPORT_TRACE_LINE_H
