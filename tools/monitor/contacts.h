// SPDX-License-Identifier: MIT
// The user's contacts, read from the files phones and address books export: vCard 2.1, 3.0 and
// 4.0 (folded lines, quoted-printable, UTF-8 or Latin-1, several TEL per card) and CSV
// ("name,number", more numbers in further columns, an optional header line).
#pragma once

#include <string>
#include <vector>

// One number of a contact, as written in the file.
struct Contact {
    std::string name;
    std::string number;
};

// The numbers of every card with a name (FN, else N, else ORG), one Contact per TEL.
std::vector<Contact> ParseVCards(const std::string& text);
// One row per contact: the name, then its numbers.
std::vector<Contact> ParseContactsCsv(const std::string& text);

// Reads `path` as vCard when it holds a BEGIN:VCARD line, else as CSV, appending to
// `contacts`. Returns 1, or 0 with `message` set when the file cannot be read.
int ReadContactsFile(const std::string& path, std::vector<Contact>* contacts, std::string* message);
