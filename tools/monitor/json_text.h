// SPDX-License-Identifier: MIT
// Text inside a JSON string, for every JSON the monitor writes. The output is plain ASCII:
// UTF-8 characters (contact names) become \uXXXX escapes of their code points, a byte that is
// no part of valid UTF-8 becomes U+FFFD, and quotes, backslashes, control characters and
// < > & (the page puts texts into HTML) are escaped.
#pragma once

#include <cstddef>
#include <string>

std::string JsonEscapedText(const std::string& text);

// The length of the UTF-8 character at `at` (1 to 4), 0 when no valid one starts there (a stray
// continuation byte, a cut or overlong sequence, a surrogate, past U+10FFFF). `code` gets its
// code point.
size_t Utf8CharLength(const std::string& text, size_t at, unsigned* code);
// True when all of `text` is valid UTF-8.
bool ValidUtf8(const std::string& text);
