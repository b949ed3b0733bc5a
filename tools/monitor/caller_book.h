// SPDX-License-Identifier: MIT
// The monitor's book of callers: the contacts it read at start and the names stored on the
// page, by number key, with the home region the numbers are read in. LookUpCaller
// (caller_info.h) reads it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/monitor/contacts.h"

struct CallerBookSettings {
    std::string region;           // home region ("SE"), "" for none
    std::string language = "en";  // of the areas' names
    std::vector<Contact> contacts;
};

// Replaces the book: the settings' contacts, no stored names. Returns how many distinct
// numbers the contacts gave. A number in two contacts keeps the first one's name.
int SetUpCallerBook(const CallerBookSettings& settings);

// Names stored on the page, by number key; they win over the contacts' names.
void SetStoredCallerNames(const std::map<std::string, std::string>& names);
// Stores one (an empty name removes it).
void SetStoredCallerName(const std::string& key, const std::string& name);

// The name the contacts give the number key, "" for none.
std::string ContactNameOf(const std::string& key);
