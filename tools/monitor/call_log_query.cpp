// SPDX-License-Identifier: MIT
#include "tools/monitor/call_log_query.h"

#include <cstdio>
#include <cstring>

#include "tools/monitor/json_text.h"

namespace {

constexpr const char* kCallColumns =
    "SELECT id, started_ms, started, slot, direction, number, box_date, offhook_ms, sightings,"
    " number_key, name, formatted, number_type, area FROM calls ";

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

CallRow RowOf(sqlite3_stmt* statement) {
    CallRow row;
    row.id = sqlite3_column_int64(statement, 0);
    row.startedMs = sqlite3_column_int64(statement, 1);
    row.started = ColumnText(statement, 2);
    row.slot = sqlite3_column_int(statement, 3);
    row.direction = ColumnText(statement, 4);
    row.number = ColumnText(statement, 5);
    row.boxDate = ColumnText(statement, 6);
    row.offHookMs =
        sqlite3_column_type(statement, 7) == SQLITE_NULL ? -1 : sqlite3_column_int64(statement, 7);
    row.sightings = sqlite3_column_int(statement, 8);
    row.caller.key = ColumnText(statement, 9);
    row.caller.name = ColumnText(statement, 10);
    row.caller.formatted = ColumnText(statement, 11);
    row.caller.type = ColumnText(statement, 12);
    row.caller.area = ColumnText(statement, 13);
    return row;
}

// LIKE pattern matching `text` anywhere, with its own wildcards taken literally.
std::string ContainsPattern(const std::string& text) {
    std::string pattern = "%";
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') {
            pattern += '\\';
        }
        pattern += ch;
    }
    return pattern + "%";
}

}  // namespace

int OpenCallLogReader(const std::string& path, CallLogReader* reader, std::string* message) {
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(path.c_str(), &reader->db, flags, nullptr) != SQLITE_OK) {
        *message = "call log " + path + ": cannot open for reading: " + sqlite3_errmsg(reader->db);
        sqlite3_close(reader->db);
        reader->db = nullptr;
        return 0;
    }
    sqlite3_busy_timeout(reader->db, 2000);
    return 1;
}

void CloseCallLogReader(CallLogReader* reader) {
    sqlite3_close(reader->db);
    reader->db = nullptr;
}

namespace {

// The search's filter; ?1 the pattern, ?2 the day.
constexpr const char* kSearchFilter =
    "WHERE (number LIKE ?1 ESCAPE '\\' OR name LIKE ?1 ESCAPE '\\')"
    " AND (?2 = '' OR date(started_ms / 1000, 'unixepoch', 'localtime') = ?2)";

bool BindSearch(sqlite3* db, const std::string& sql, const CallSearch& search,
                sqlite3_stmt** statement) {
    if (db == nullptr || sqlite3_prepare_v2(db, sql.c_str(), -1, statement, nullptr) != SQLITE_OK) {
        return false;
    }
    std::string pattern = ContainsPattern(search.text);
    sqlite3_bind_text(*statement, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*statement, 2, search.day.c_str(), -1, SQLITE_TRANSIENT);
    return true;
}

}  // namespace

int SearchCalls(CallLogReader* reader, const CallSearch& search, std::vector<CallRow>* rows,
                int64_t* total) {
    rows->clear();
    *total = 0;
    std::lock_guard<std::mutex> hold(reader->lock);
    sqlite3_stmt* statement = nullptr;
    if (!BindSearch(reader->db, std::string("SELECT count(*) FROM calls ") + kSearchFilter, search,
                    &statement)) {
        return 0;
    }
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        *total = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_ROW) {
        return 0;
    }
    std::string sql = std::string(kCallColumns) + kSearchFilter +
                      " ORDER BY started_ms DESC, id DESC LIMIT ?3 OFFSET ?4";
    if (!BindSearch(reader->db, sql, search, &statement)) {
        return 0;
    }
    sqlite3_bind_int64(statement, 3, search.limit);
    sqlite3_bind_int64(statement, 4, search.offset);
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        rows->push_back(RowOf(statement));
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE ? 1 : 0;
}

int ReadCall(CallLogReader* reader, int64_t id, CallRow* row) {
    std::lock_guard<std::mutex> hold(reader->lock);
    std::string sql = std::string(kCallColumns) + "WHERE id = ?1";
    sqlite3_stmt* statement = nullptr;
    if (reader->db == nullptr ||
        sqlite3_prepare_v2(reader->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return 0;
    }
    sqlite3_bind_int64(statement, 1, id);
    int found = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        *row = RowOf(statement);
        found = 1;
    }
    sqlite3_finalize(statement);
    return found;
}

int CountCallsPerDay(CallLogReader* reader, int64_t sinceMs, std::vector<DayCount>* days) {
    days->clear();
    std::lock_guard<std::mutex> hold(reader->lock);
    const char* sql =
        "SELECT date(started_ms / 1000, 'unixepoch', 'localtime') AS day, count(*) FROM calls"
        " WHERE started_ms >= ?1 GROUP BY day ORDER BY day";
    sqlite3_stmt* statement = nullptr;
    if (reader->db == nullptr ||
        sqlite3_prepare_v2(reader->db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        return 0;
    }
    sqlite3_bind_int64(statement, 1, sinceMs);
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        days->push_back(DayCount{ColumnText(statement, 0), sqlite3_column_int(statement, 1)});
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE ? 1 : 0;
}

std::string JsonString(const std::string& text) {
    // Appended, not "\"" + ... + "\"": GCC 12 at -O3 takes that for an overlapping copy
    // (-Wrestrict) and the Release build fails.
    std::string json = "\"";
    json += JsonEscapedText(text);
    json += '"';
    return json;
}

std::string CallRowJson(const CallRow& row) {
    std::string json =
        "{\"id\":" + std::to_string(row.id) + ",\"started_ms\":" + std::to_string(row.startedMs) +
        ",\"started\":" + JsonString(row.started) + ",\"slot\":" + std::to_string(row.slot) +
        ",\"direction\":" + JsonString(row.direction) + ",\"number\":" + JsonString(row.number) +
        ",\"date\":" + JsonString(row.boxDate) + ",\"offhook_ms\":";
    json += row.offHookMs < 0 ? "null" : std::to_string(row.offHookMs);
    return json + ",\"sightings\":" + std::to_string(row.sightings) +
           CallerInfoJsonMembers(row.caller) + "}";
}

namespace {

std::string CsvField(const std::string& text) {
    std::string field = text;
    // A leading = + - @ (or tab, carriage return) would run as a formula in a spreadsheet.
    if (!field.empty() && std::strchr("=+-@\t\r", field[0]) != nullptr) {
        field.insert(field.begin(), '\'');  // not insert(0, "'"): GCC 12 -O3 -Wrestrict
    }
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (char ch : field) {
        if (ch == '"') {
            quoted += '"';
        }
        quoted += ch;
    }
    return quoted + "\"";
}

}  // namespace

std::string CallCsvHeader() {
    return "started,direction,number,box_date,offhook_s,slot,sightings,name,formatted,number_type,"
           "area\r\n";
}

std::string CallRowCsv(const CallRow& row) {
    std::string line = CsvField(row.started) + "," + CsvField(row.direction) + "," +
                       CsvField(row.number) + "," + CsvField(row.boxDate) + ",";
    if (row.offHookMs >= 0) {
        line += std::to_string(row.offHookMs / 1000);
    }
    return line + "," + std::to_string(row.slot) + "," + std::to_string(row.sightings) + "," +
           CsvField(row.caller.name) + "," + CsvField(row.caller.formatted) + "," +
           CsvField(row.caller.type) + "," + CsvField(row.caller.area) + "\r\n";
}
