// SPDX-License-Identifier: MIT
// vCard is read here rather than with Debian's libbelcard: belcard takes vCard 4.0 only. It
// refuses VERSION:3.0 and 2.1's bare parameters (TEL;CELL), does not decode quoted-printable,
// and stops at the first card it cannot parse, dropping that card and all after it without a
// word. Phones export 2.1 and 3.0. What the monitor needs of a card is small: its name and its
// numbers.
#include "tools/monitor/contacts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/monitor/json_text.h"

namespace {

std::string Upper(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The file's lines, whatever their ends (CRLF, LF, CR).
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r' || ch == '\n') {
            lines.push_back(line);
            line.clear();
            if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += ch;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
}

std::string DecodeQuotedPrintable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (text[i] != '=') {
            out += text[i];
        }
    }
    return out;
}

// 3.0 and 4.0 escape commas, semicolons, backslashes and line breaks in values.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += (next == 'n' || next == 'N') ? ' ' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The components of a structured value (N, ORG), split at semicolons that are not escaped.
std::vector<std::string> Components(const std::string& value) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            parts.back() += value.substr(i, 2);
            ++i;
        } else if (value[i] == ';') {
            parts.emplace_back();
        } else {
            parts.back() += value[i];
        }
    }
    for (std::string& part : parts) {
        part = Trim(Unescape(part));
    }
    return parts;
}

struct ContentLine {
    std::string name;  // upper case, without its group
    bool quotedPrintable = false;
    std::string charset;  // upper case, "" when not given
    std::string value;
};

// "[group.]NAME[;PARAM...]:value"; false for a line without a colon.
bool ParseContentLine(const std::string& line, ContentLine* out) {
    // The colon that ends the name and parameters is the first outside a quoted parameter.
    bool quoted = false;
    size_t colon = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) {
        return false;
    }
    std::string head = line.substr(0, colon);
    out->value = line.substr(colon + 1);
    std::vector<std::string> params;
    size_t start = 0;
    for (size_t semi; (semi = head.find(';', start)) != std::string::npos; start = semi + 1) {
        params.push_back(head.substr(start, semi - start));
    }
    params.push_back(head.substr(start));
    std::string name = Upper(Trim(params[0]));
    size_t dot = name.rfind('.');
    out->name = dot == std::string::npos ? name : name.substr(dot + 1);
    out->quotedPrintable = false;
    out->charset.clear();
    for (size_t i = 1; i < params.size(); ++i) {
        std::string param = Upper(Trim(params[i]));
        if (param == "QUOTED-PRINTABLE" || param == "ENCODING=QUOTED-PRINTABLE") {
            out->quotedPrintable = true;
        } else if (param.rfind("CHARSET=", 0) == 0) {
            out->charset = param.substr(8);
        }
    }
    return true;
}

// The value as UTF-8: decoded, converted from Latin-1 where it says so or is no UTF-8.
std::string TextValue(const ContentLine& line) {
    std::string value = line.quotedPrintable ? DecodeQuotedPrintable(line.value) : line.value;
    if (line.charset == "ISO-8859-1" || line.charset == "WINDOWS-1252" || !ValidUtf8(value)) {
        value = Latin1ToUtf8(value);
    }
    return value;
}

// A TEL value: 4.0 writes it as a tel: URI, with parameters after a semicolon.
std::string TelNumber(const std::string& value) {
    std::string number = Trim(Unescape(value));
    if (Upper(number.substr(0, 4)) == "TEL:") {
        number = number.substr(4);
        number = number.substr(0, number.find(';'));
    }
    return Trim(number);
}

struct Card {
    std::string fullName;
    std::string structuredName;
    std::string organization;
    std::vector<std::string> numbers;
};

void AddCard(const Card& card, std::vector<Contact>* contacts) {
    std::string name = !card.fullName.empty()         ? card.fullName
                       : !card.structuredName.empty() ? card.structuredName
                                                      : card.organization;
    if (name.empty()) {
        return;
    }
    for (const std::string& number : card.numbers) {
        if (!number.empty()) {
            contacts->push_back(Contact{name, number});
        }
    }
}

// N is family;given;additional;prefixes;suffixes; people read it given name first.
std::string NameFromParts(const std::vector<std::string>& parts) {
    const size_t order[] = {3, 1, 2, 0, 4};
    std::string name;
    for (size_t index : order) {
        if (index < parts.size() && !parts[index].empty()) {
            name += (name.empty() ? "" : " ") + parts[index];
        }
    }
    return name;
}

// CSV fields of one record, as RFC 4180 quotes them; `at` moves past the record.
std::vector<std::string> CsvRecord(const std::string& text, size_t* at) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    size_t i = *at;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (quoted) {
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                fields.back() += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            fields.emplace_back();
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            ++i;
            break;
        } else {
            fields.back() += ch;
        }
    }
    *at = i;
    for (std::string& field : fields) {
        field = Trim(field);
    }
    return fields;
}

bool HasDigit(const std::string& text) {
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Contact> ParseVCards(const std::string& text) {
    std::vector<Contact> contacts;
    std::vector<std::string> lines = SplitLines(text);
    bool inCard = false;
    Card card;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        // A folded line goes on in lines that start with a space or a tab.
        while (i + 1 < lines.size() && !lines[i + 1].empty() &&
               (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
            line += lines[++i].substr(1);
        }
        ContentLine content;
        if (!ParseContentLine(line, &content)) {
            continue;
        }
        // 2.1's quoted-printable breaks long values with a "=" at the end of the line.
        while (content.quotedPrintable && !content.value.empty() && content.value.back() == '=' &&
               i + 1 < lines.size()) {
            content.value.pop_back();
            content.value += lines[++i];
        }
        std::string upperValue = Upper(Trim(content.value));
        if (content.name == "BEGIN" && upperValue == "VCARD") {
            inCard = true;
            card = Card{};
        } else if (content.name == "END" && upperValue == "VCARD") {
            if (inCard) {
                AddCard(card, &contacts);
            }
            inCard = false;
        } else if (!inCard) {
            continue;
        } else if (content.name == "FN") {
            card.fullName = Trim(Unescape(TextValue(content)));
        } else if (content.name == "N") {
            card.structuredName = NameFromParts(Components(TextValue(content)));
        } else if (content.name == "ORG") {
            card.organization = Components(TextValue(content))[0];
        } else if (content.name == "TEL") {
            card.numbers.push_back(TelNumber(TextValue(content)));
        }
    }
    return contacts;
}

std::vector<Contact> ParseContactsCsv(const std::string& text) {
    std::vector<Contact> contacts;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte-order mark
    bool first = true;
    while (at < text.size()) {
        std::vector<std::string> fields = CsvRecord(text, &at);
        // A header line names its columns: no number in it.
        bool header = first && fields.size() >= 2 && !HasDigit(fields[1]);
        first = false;
        if (header || fields.size() < 2 || fields[0].empty()) {
            continue;
        }
        std::string name = ValidUtf8(fields[0]) ? fields[0] : Latin1ToUtf8(fields[0]);
        for (size_t i = 1; i < fields.size(); ++i) {
            if (HasDigit(fields[i])) {
                contacts.push_back(Contact{name, fields[i]});
            }
        }
    }
    return contacts;
}

int ReadContactsFile(const std::string& path, std::vector<Contact>* contacts,
                     std::string* message) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::string text;
    bool failed = file == nullptr;
    char chunk[65536];
    while (!failed) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file);
        text.append(chunk, n);
        if (n < sizeof chunk) {
            failed = std::ferror(file) != 0;
            break;
        }
    }
    int error = errno;
    if (file != nullptr) {
        std::fclose(file);
    }
    if (failed) {
        *message = "contacts " + path + ": cannot read: " + std::strerror(error);
        return 0;
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);  // a byte-order mark, as some exports write
    }
    bool vcard = false;
    for (const std::string& line : SplitLines(text.substr(0, 4096))) {
        if (Upper(Trim(line)) == "BEGIN:VCARD") {
            vcard = true;
            break;
        }
    }
    std::vector<Contact> found = vcard ? ParseVCards(text) : ParseContactsCsv(text);
    contacts->insert(contacts->end(), found.begin(), found.end());
    return 1;
}
