// SPDX-License-Identifier: MIT
#include "tools/monitor/caller_names.h"

#include <ctime>
#include <map>
#include <vector>

#include "tools/monitor/caller_book.h"
#include "tools/monitor/json_text.h"

namespace {

constexpr size_t kMaxNameBytes = 100;

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs `sql` with the texts bound in order; true when it ran to its end.
bool Run(sqlite3* db, const char* sql, const std::vector<std::string>& texts) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        BindText(statement, static_cast<int>(i + 1), texts[i]);
    }
    int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return result == SQLITE_DONE;
}

}  // namespace

bool CallerNameValid(const std::string& name) {
    if (name.size() > kMaxNameBytes || !ValidUtf8(name)) {
        return false;
    }
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7F) {
            return false;
        }
    }
    return true;
}

int LoadStoredCallerNames(sqlite3* db, std::string* message) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT number_key, name FROM caller_names", -1, &statement,
                           nullptr) != SQLITE_OK) {
        *message = std::string("cannot read the stored names: ") + sqlite3_errmsg(db);
        return 0;
    }
    std::map<std::string, std::string> names;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        names[ColumnText(statement, 0)] = ColumnText(statement, 1);
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        *message = std::string("cannot read the stored names: ") + sqlite3_errmsg(db);
        return 0;
    }
    SetStoredCallerNames(names);
    return 1;
}

int RefreshCallerColumns(sqlite3* db, std::string* message) {
    std::vector<std::string> numbers;
    sqlite3_stmt* select = nullptr;
    int result = sqlite3_prepare_v2(db, "SELECT DISTINCT number FROM calls", -1, &select, nullptr);
    while (result == SQLITE_OK && (result = sqlite3_step(select)) == SQLITE_ROW) {
        numbers.push_back(ColumnText(select, 0));
        result = SQLITE_OK;
    }
    sqlite3_finalize(select);
    if (result != SQLITE_DONE) {
        *message = std::string("cannot read the calls: ") + sqlite3_errmsg(db);
        return 0;
    }
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *message = std::string("cannot write the callers: ") + sqlite3_errmsg(db);
        return 0;
    }
    const char* sql =
        "UPDATE calls SET number_key = ?2, name = ?3, formatted = ?4, number_type = ?5,"
        " area = ?6 WHERE number = ?1 AND (number_key, name, formatted, number_type, area)"
        " IS NOT (?2, ?3, ?4, ?5, ?6)";
    sqlite3_stmt* update = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &update, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < numbers.size(); ++i) {
        CallerInfo caller = LookUpCaller(numbers[i]);
        const std::string* texts[] = {&numbers[i],       &caller.key,  &caller.name,
                                      &caller.formatted, &caller.type, &caller.area};
        for (int k = 0; k < 6; ++k) {
            BindText(update, k + 1, *texts[k]);
        }
        ok = sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *message = std::string("cannot write the callers: ") + sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return 1;
}

int StoreCallerName(const std::string& logPath, const std::string& number, const std::string& name,
                    CallerInfo* caller, std::string* message) {
    if (!CallerNameValid(name)) {
        *message = "a name is at most 100 bytes of UTF-8 without control characters";
        return 0;
    }
    CallerInfo before = LookUpCaller(number);
    if (number.empty() || number == "P" || number == "O") {
        *message = "a withheld or missing number cannot be named";
        return 0;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(logPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *message = "call log " + logPath + ": cannot open: " + sqlite3_errmsg(db);
        sqlite3_close(db);
        return 0;
    }
    sqlite3_busy_timeout(db, 2000);
    // The name the calls get: the stored one, else the contacts' once it is removed.
    std::string shown = name.empty() ? ContactNameOf(before.key) : name;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        // The book changes while this holds the log's write lock: a call the monitor writes
        // meanwhile waits for it and then reads the new name.
        SetStoredCallerName(before.key, name);
    }
    if (ok && name.empty()) {
        ok = Run(db, "DELETE FROM caller_names WHERE number_key = ?1", {before.key});
    } else if (ok) {
        ok = Run(db,
                 "INSERT INTO caller_names(number_key, name, number, changed_ms)"
                 " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(number_key) DO UPDATE SET"
                 " name = excluded.name, number = excluded.number,"
                 " changed_ms = excluded.changed_ms",
                 {before.key, name, number, std::to_string(NowMs())});
    }
    ok = ok && Run(db, "UPDATE calls SET name = ?2 WHERE number_key = ?1", {before.key, shown});
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *message = "call log " + logPath + ": cannot store the name: " + sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        std::string ignored;
        LoadStoredCallerNames(db, &ignored);  // the book as the log still has it
        sqlite3_close(db);
        return 0;
    }
    sqlite3_close(db);
    *caller = LookUpCaller(number);
    return 1;
}
