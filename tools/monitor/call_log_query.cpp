#include "tools/monitor/call_log_query.h"

#include <cstdio>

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

int SearchCalls(CallLogReader* reader, const std::string& number, const std::string& day, int limit,
                std::vector<CallRow>* rows) {
    rows->clear();
    std::lock_guard<std::mutex> hold(reader->lock);
    std::string sql = std::string(kCallColumns) +
                      "WHERE number LIKE ?1 ESCAPE '\\'"
                      " AND (?2 = '' OR date(started_ms / 1000, 'unixepoch', 'localtime') = ?2)"
                      " ORDER BY started_ms DESC, id DESC LIMIT ?3";
    sqlite3_stmt* statement = nullptr;
    if (reader->db == nullptr ||
        sqlite3_prepare_v2(reader->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return 0;
    }
    std::string pattern = ContainsPattern(number);
    sqlite3_bind_text(statement, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, day.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 3, limit);
    int result;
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
