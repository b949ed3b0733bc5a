// SPDX-License-Identifier: MIT
// Reading the call log for the live page, on a connection of its own: WAL lets it read while
// the monitor writes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/monitor/caller_info.h"

struct CallRow {
    int64_t id = 0;
    int64_t startedMs = 0;
    std::string started;
    int slot = 0;
    std::string direction;
    std::string number;
    std::string boxDate;
    int64_t offHookMs = -1;  // -1 when the hook events did not tell
    int sightings = 0;
    CallerInfo caller;  // name, formatted, type, area and key as the log holds them
};

struct DayCount {
    std::string day;  // YYYY-MM-DD, local time
    int calls = 0;
};

struct CallLogReader {
    sqlite3* db = nullptr;
    std::mutex lock;  // one request at a time on the connection
};

// Returns 1 when the log at `path` was opened for reading; 0 with `message` set.
int OpenCallLogReader(const std::string& path, CallLogReader* reader, std::string* message);
void CloseCallLogReader(CallLogReader* reader);

// Which calls a search wants: those whose number or name contains `text` (all when empty) and that
// started on local day `day` (YYYY-MM-DD; all when empty), newest first, `limit` of them
// (-1: all) after skipping `offset`.
struct CallSearch {
    std::string text;
    std::string day;
    int64_t offset = 0;
    int64_t limit = 50;
};

// The rows of one page of the search and, in `total`, how many calls match in all. Returns 1
// or 0.
int SearchCalls(CallLogReader* reader, const CallSearch& search, std::vector<CallRow>* rows,
                int64_t* total);

// One call by its id. Returns 1 when found.
int ReadCall(CallLogReader* reader, int64_t id, CallRow* row);

// Calls per local day from `sinceMs` on, oldest day first. Returns 1 or 0.
int CountCallsPerDay(CallLogReader* reader, int64_t sinceMs, std::vector<DayCount>* days);

// The row as a JSON object.
std::string CallRowJson(const CallRow& row);
// The CSV export: its header line and one line per row (RFC 4180, CRLF), with every text that a
// spreadsheet would take for a formula made plain text.
std::string CallCsvHeader();
std::string CallRowCsv(const CallRow& row);

// `text` as a JSON string with its quotes (json_text.h).
std::string JsonString(const std::string& text);
