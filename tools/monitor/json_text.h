// Text inside a JSON string, for every JSON the monitor writes. The output is plain ASCII:
// UTF-8 characters (contact names) become \uXXXX escapes of their code points, a byte that is
// no part of valid UTF-8 becomes U+FFFD, and quotes, backslashes, control characters and
// < > & (the page puts texts into HTML) are escaped.
#pragma once

#include <string>

std::string JsonEscapedText(const std::string& text);
