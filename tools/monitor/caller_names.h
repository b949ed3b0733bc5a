// SPDX-License-Identifier: MIT
// Callers' names in the call log: the names stored on the page (table caller_names), which win
// over the contacts', and the caller columns of the calls table kept up to the caller book.
#pragma once

#include <sqlite3.h>

#include <string>

#include "tools/monitor/caller_info.h"

// Hands the names stored in `db` to the caller book. Returns 1, or 0 with `message` set.
int LoadStoredCallerNames(sqlite3* db, std::string* message);

// Sets the caller columns (key, name, formatted, type, area) of every call from the caller
// book, in one transaction; rows that already agree are not written. Returns 1, or 0.
int RefreshCallerColumns(sqlite3* db, std::string* message);

// Stores `name` for the caller of `number` (the box's number text) in the log at `logPath`,
// on a connection of its own, and gives it to every call of that caller; an empty name
// removes the stored one, and the contacts' name (if any) comes back. At most 100 bytes of
// UTF-8 without control characters. Returns 1 with `caller` set to the caller as it now reads,
// or 0 with `message` set (a bad name, a number that is no caller, a log it cannot write).
int StoreCallerName(const std::string& logPath, const std::string& number, const std::string& name,
                    CallerInfo* caller, std::string* message);

// A name that may be stored: up to 100 bytes of valid UTF-8 without control characters.
bool CallerNameValid(const std::string& name);
