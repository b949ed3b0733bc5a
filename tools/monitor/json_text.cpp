// SPDX-License-Identifier: MIT
#include "tools/monitor/json_text.h"

#include <cstdio>

namespace {

// Writes six characters and the closing null, which fit the eight bytes. The code must be at most
// 0xFFFF to stay at four digits; JsonEscapedText splits larger ones first.
void AppendEscape(std::string* out, unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    *out += escape;
}

}  // namespace

// Reads the length from the lead byte, gathers the payload bits, then refuses values that the
// length or Unicode does not allow. `at` must lie inside the text. `code` is written only on
// success.
size_t Utf8CharLength(const std::string& text, size_t at, unsigned* code) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    // The high bits of the lead byte give the length: 110 for 2, 1110 for 3, 11110 for 4.
    // Continuation bytes and other leads give 0.
    size_t n = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > text.size()) {
        return 0;
    }
    // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9 starts with
    // 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    unsigned value = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *code = value;
    return n;
}

// Steps from character to character and stops at the first bad one. Empty text is valid.
bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned code = 0;
        size_t length = Utf8CharLength(text, i, &code);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Returns the text without surrounding quotes. ASCII branches fall through to the single step at
// the loop's end; the branch for higher bytes advances by itself and skips that step.
std::string JsonEscapedText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7F || ch == '<' || ch == '>' || ch == '&') {
            AppendEscape(&out, ch);
        } else if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            unsigned code = 0;
            size_t length = Utf8CharLength(text, i, &code);
            if (length == 0) {
                // Only one byte is skipped, so reading resumes at the next possible character: E2
                // 82 followed by "A" gives two replacement escapes and then the "A".
                AppendEscape(&out, 0xFFFD);
                ++i;
                continue;
            }
            // JSON escapes hold 16 bits, so larger code points become a surrogate pair. U+1F600
            // less 0x10000 is 0xF600; its upper bits give D83D and its lower ten DE00.
            if (code >= 0x10000) {
                AppendEscape(&out, 0xD800 + ((code - 0x10000) >> 10));
                AppendEscape(&out, 0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                AppendEscape(&out, code);
            }
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}
