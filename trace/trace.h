// SPDX-License-Identifier: MIT
// The trace sink: lines to the debugger output channel.
#ifndef LINEBOX_TRACE_TRACE_H
#define LINEBOX_TRACE_TRACE_H

#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define LB_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define LB_PRINTF_FORMAT(fmtIndex, firstArg)
#endif

// Formats one line (a text of 4095 characters or more becomes empty), appends "\n" and writes
// it in one call.
void TraceLog(const char* format, ...) LB_PRINTF_FORMAT(1, 2);
// As TraceLog, with the prefix "[tick-tag.line]: ". The whole line is cut to fit 1023 characters,
// and always ends in the appended "\n".
void TraceLogTagged(const char* tag, int line, const char* format, ...) LB_PRINTF_FORMAT(3, 4);
// A block of hex and character lines, 16 bytes a line, then "---".
void TraceHexDump(const unsigned char* bytes, int count);

// The switch of the optional traffic dumps.
int TraceEnabled();
void SetTraceEnabled(int enabled);

#endif  // LINEBOX_TRACE_TRACE_H
