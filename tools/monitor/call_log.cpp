// SPDX-License-Identifier: MIT
#include "tools/monitor/call_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "tools/monitor/call_events.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/caller_names.h"

namespace {

// Version 1: calls with their direction, number and box date stamp kept apart, the time the
// handset was off-hook, and every raw event.
const CallLogMigration kMigrations[] = {
    {1,
     "CREATE TABLE calls("
     " id INTEGER PRIMARY KEY,"
     " started_ms INTEGER NOT NULL,"
     " started TEXT NOT NULL,"
     " slot INTEGER NOT NULL,"
     " direction TEXT NOT NULL"
     "  CHECK(direction IN ('incoming','missed','answered','dialled')),"
     " number TEXT NOT NULL,"
     " box_date TEXT NOT NULL,"
     " offhook_ms INTEGER,"
     " sightings INTEGER NOT NULL DEFAULT 1);"
     "CREATE INDEX calls_by_record ON calls(slot, box_date, number);"
     "CREATE INDEX calls_by_start ON calls(started_ms);"
     "CREATE TABLE events("
     " id INTEGER PRIMARY KEY,"
     " time_ms INTEGER NOT NULL,"
     " time TEXT NOT NULL,"
     " slot INTEGER NOT NULL,"
     " code INTEGER NOT NULL,"
     " value INTEGER NOT NULL,"
     " text TEXT,"
     " call_id INTEGER REFERENCES calls(id));"},
    // Version 2: who called, as every output shows it (caller_info.h): the number's key across
    // its ways of writing, the caller's name, the number formatted, its type and area; and the
    // names stored on the page. Rows of version 1 are filled when the log is opened.
    {2,
     "ALTER TABLE calls ADD COLUMN number_key TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE calls ADD COLUMN name TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE calls ADD COLUMN formatted TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE calls ADD COLUMN number_type TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE calls ADD COLUMN area TEXT NOT NULL DEFAULT '';"
     "CREATE INDEX calls_by_number ON calls(number);"
     "CREATE INDEX calls_by_key ON calls(number_key);"
     "CREATE TABLE caller_names("
     " number_key TEXT PRIMARY KEY,"
     " name TEXT NOT NULL,"
     " number TEXT NOT NULL,"
     " changed_ms INTEGER NOT NULL);"},
};

std::string Failure(const std::string& path, sqlite3* db, const char* what) {
    int code = sqlite3_extended_errcode(db) & 0xFF;
    std::string reason;
    if (code == SQLITE_FULL) {
        reason = "the disk is full";
    } else if (code == SQLITE_READONLY) {
        reason = "the file is read-only";
    } else if (code == SQLITE_NOTADB) {
        reason = "the file is not an SQLite database";
    } else {
        reason = sqlite3_errmsg(db);
    }
    return "call log " + path + ": " + what + ": " + reason;
}

int Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int ReadInt(sqlite3* db, const char* sql, int* out) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            *out = sqlite3_column_int(statement, 0);
            result = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return result;
}

// Makes the folders above `path` that are missing, private to the user.
void MakeParentFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// Runs a prepared statement that returns no row, then resets it.
bool StepDone(sqlite3_stmt* statement) {
    int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result == SQLITE_DONE;
}

}  // namespace

int MigrateCallLog(sqlite3* db, const CallLogMigration* steps, int count, std::string* message) {
    int version = 0;
    if (ReadInt(db, "PRAGMA user_version", &version) != SQLITE_OK) {
        *message = std::string("cannot read the schema version: ") + sqlite3_errmsg(db);
        return 0;
    }
    int latest = count > 0 ? steps[count - 1].version : 0;
    if (version > latest) {
        *message = "the database has schema version " + std::to_string(version) +
                   ", newer than this monitor's " + std::to_string(latest) +
                   "; it is left as it is";
        return 0;
    }
    if (version == 0) {
        int tables = 0;
        if (ReadInt(db, "SELECT count(*) FROM sqlite_master", &tables) != SQLITE_OK) {
            *message = std::string("cannot read the database: ") + sqlite3_errmsg(db);
            return 0;
        }
        if (tables > 0) {
            *message = "the database holds tables of another program; it is left as it is";
            return 0;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (steps[i].version <= version) {
            continue;
        }
        std::string sql = std::string("BEGIN IMMEDIATE;") + steps[i].sql +
                          "PRAGMA user_version = " + std::to_string(steps[i].version) + ";COMMIT;";
        if (Exec(db, sql.c_str()) != SQLITE_OK) {
            *message = "cannot bring the schema to version " + std::to_string(steps[i].version) +
                       ": " + sqlite3_errmsg(db);
            Exec(db, "ROLLBACK");
            return 0;
        }
    }
    return 1;
}

int OpenCallLog(const std::string& path, CallLog* log, std::string* message) {
    *log = CallLog{};
    log->path = path;
    MakeParentFolders(path);
    // A call log is personal: a new one is made readable by its user alone, before SQLite
    // opens it (its -wal and -shm files then take the same mode).
    // (A file: URI names its file in SQLite's own way and is left to it.)
    int made = path.compare(0, 5, "file:") == 0
                   ? -1
                   : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made >= 0) {
        close(made);
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *message = Failure(path, db, "cannot open");
        sqlite3_close(db);
        return 0;
    }
    auto refuse = [&](const std::string& why) {
        *message = why;
        sqlite3_close(db);
        return 0;
    };
    if (sqlite3_db_readonly(db, "main") == 1) {
        return refuse("call log " + path + ": the file is read-only; events are not logged");
    }
    sqlite3_busy_timeout(db, 2000);
    // The version is checked before anything is written: the journal mode is part of the file.
    std::string why;
    int version = 0;
    if (ReadInt(db, "PRAGMA user_version", &version) != SQLITE_OK) {
        return refuse(Failure(path, db, "cannot read"));
    }
    if (version > kCallLogSchemaVersion) {
        return refuse("call log " + path + ": the database has schema version " +
                      std::to_string(version) + ", newer than this monitor's " +
                      std::to_string(kCallLogSchemaVersion) + "; it is left as it is");
    }
    int tables = 0;
    if (version == 0 && ReadInt(db, "SELECT count(*) FROM sqlite_master", &tables) != SQLITE_OK) {
        return refuse(Failure(path, db, "cannot read"));
    }
    if (tables > 0) {
        return refuse("call log " + path +
                      ": the database holds tables of another program; it is left as it is");
    }
    // WAL: a commit is one append to the log file, and a kill never leaves a half-written page
    // in the database. NORMAL sync keeps every commit across a killed process.
    sqlite3_stmt* mode = nullptr;
    std::string journal;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW) {
        journal = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    }
    sqlite3_finalize(mode);
    if (journal != "wal") {
        return refuse(Failure(path, db, "cannot use WAL mode"));
    }
    if (Exec(db, "PRAGMA synchronous = NORMAL") != SQLITE_OK) {
        return refuse(Failure(path, db, "cannot set the sync mode"));
    }
    if (!MigrateCallLog(db, kMigrations, static_cast<int>(std::size(kMigrations)), &why)) {
        return refuse("call log " + path + ": " + why);
    }
    if (!LoadStoredCallerNames(db, &why) || !RefreshCallerColumns(db, &why)) {
        return refuse("call log " + path + ": " + why);
    }
    log->db = db;
    struct {
        sqlite3_stmt** statement;
        const char* sql;
    } const statements[] = {
        {&log->insertEvent,
         "INSERT INTO events(time_ms, time, slot, code, value, text, call_id)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&log->findCall,
         "SELECT id FROM calls WHERE slot = ?1 AND box_date = ?2 AND number = ?3"
         " AND (direction = 'dialled') = ?4 ORDER BY id DESC LIMIT 1"},
        {&log->insertCall,
         "INSERT INTO calls(started_ms, started, slot, direction, number, box_date,"
         " number_key, name, formatted, number_type, area)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
        // An upload tells how the call ended; a repeated caller ID leaves the direction.
        {&log->mergeCall,
         "UPDATE calls SET sightings = sightings + 1,"
         " direction = CASE WHEN ?2 = 'incoming' THEN direction ELSE ?2 END WHERE id = ?1"},
        {&log->setOffHook, "UPDATE calls SET offhook_ms = ?2 WHERE id = ?1"},
    };
    for (const auto& s : statements) {
        if (sqlite3_prepare_v2(db, s.sql, -1, s.statement, nullptr) != SQLITE_OK) {
            *message = Failure(path, db, "cannot prepare");
            CloseCallLog(log);
            return 0;
        }
    }
    return 1;
}

void CloseCallLog(CallLog* log) {
    for (sqlite3_stmt* statement :
         {log->insertEvent, log->findCall, log->insertCall, log->mergeCall, log->setOffHook}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(log->db);
    std::string path = log->path;
    *log = CallLog{};
    log->path = path;
}

int WriteCallLogEvent(CallLog* log, const LoggedEvent& event, int64_t* callId,
                      std::string* message) {
    *callId = 0;
    if (log->db == nullptr) {
        *message = "call log " + log->path + ": not open";
        return 0;
    }
    sqlite3* db = log->db;
    if (Exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        *message = Failure(log->path, db, "cannot write");
        return 0;
    }
    auto fail = [&](const char* what) {
        *message = Failure(log->path, db, what);
        Exec(db, "ROLLBACK");
        *callId = 0;
        return 0;
    };
    // What the live calls become once this event is committed.
    std::map<int, CallLog::LiveCall> live = log->live;
    int64_t call = 0;
    CallDirection direction = DirectionOfEvent(event.code);
    HookChange hook = HookChangeOfEvent(event.code);
    if (direction != CallDirection::kNone) {
        CallText split = SplitCallText(event.text);
        // Uploads of a call the log holds already (from the live caller ID or an earlier upload
        // of the box's memory) carry the same date stamp and number. A call without a number
        // cannot be told from another one and always gets its own row.
        if (!split.number.empty()) {
            sqlite3_stmt* find = log->findCall;
            sqlite3_bind_int(find, 1, event.slot);
            BindText(find, 2, split.boxDate);
            BindText(find, 3, split.number);
            sqlite3_bind_int(find, 4, direction == CallDirection::kDialled ? 1 : 0);
            int result = sqlite3_step(find);
            if (result == SQLITE_ROW) {
                call = sqlite3_column_int64(find, 0);
            }
            sqlite3_reset(find);
            sqlite3_clear_bindings(find);
            if (result != SQLITE_ROW && result != SQLITE_DONE) {
                return fail("cannot read");
            }
        }
        if (call != 0) {
            sqlite3_bind_int64(log->mergeCall, 1, call);
            sqlite3_bind_text(log->mergeCall, 2, CallDirectionName(direction), -1, SQLITE_STATIC);
            if (!StepDone(log->mergeCall)) {
                return fail("cannot write");
            }
        } else {
            // A call seen live started now; one known only from the box's memory started
            // when its date stamp says, if the box's clock was set.
            int64_t started = event.timeMs;
            int64_t stamped = BoxDateToMs(split.boxDate, event.timeMs);
            if (direction != CallDirection::kIncoming && stamped >= 0) {
                started = stamped;
            }
            sqlite3_stmt* insert = log->insertCall;
            sqlite3_bind_int64(insert, 1, started);
            BindText(insert, 2, IsoLocalTime(started));
            sqlite3_bind_int(insert, 3, event.slot);
            sqlite3_bind_text(insert, 4, CallDirectionName(direction), -1, SQLITE_STATIC);
            BindText(insert, 5, split.number);
            BindText(insert, 6, split.boxDate);
            CallerInfo caller = LookUpCaller(split.number);
            BindText(insert, 7, caller.key);
            BindText(insert, 8, caller.name);
            BindText(insert, 9, caller.formatted);
            BindText(insert, 10, caller.type);
            BindText(insert, 11, caller.area);
            if (!StepDone(insert)) {
                return fail("cannot write");
            }
            call = sqlite3_last_insert_rowid(db);
        }
        if (direction == CallDirection::kIncoming) {
            live[event.slot] = CallLog::LiveCall{call, -1};
        }
    } else if (hook != HookChange::kNone) {
        auto found = live.find(event.slot);
        if (found != live.end()) {
            call = found->second.callId;
            if (hook == HookChange::kOffHook && found->second.offHookMs < 0) {
                found->second.offHookMs = event.timeMs;
            } else if (hook == HookChange::kOnHook) {
                if (found->second.offHookMs >= 0) {
                    sqlite3_bind_int64(log->setOffHook, 1, call);
                    sqlite3_bind_int64(log->setOffHook, 2, event.timeMs - found->second.offHookMs);
                    if (!StepDone(log->setOffHook)) {
                        return fail("cannot write");
                    }
                }
                live.erase(found);
            }
        }
    } else if (event.code == 2) {
        live.erase(event.slot);
    }
    sqlite3_stmt* insert = log->insertEvent;
    sqlite3_bind_int64(insert, 1, event.timeMs);
    BindText(insert, 2, IsoLocalTime(event.timeMs));
    sqlite3_bind_int(insert, 3, event.slot);
    sqlite3_bind_int(insert, 4, event.code);
    sqlite3_bind_int64(insert, 5, event.value);
    if (direction != CallDirection::kNone || event.code == 35 || event.code == 36) {
        BindText(insert, 6, event.text);
    } else {
        sqlite3_bind_null(insert, 6);
    }
    if (call != 0) {
        sqlite3_bind_int64(insert, 7, call);
    } else {
        sqlite3_bind_null(insert, 7);
    }
    if (!StepDone(insert)) {
        return fail("cannot write");
    }
    if (Exec(db, "COMMIT") != SQLITE_OK) {
        return fail("cannot commit");
    }
    log->live = std::move(live);
    *callId = call;
    return 1;
}

std::string DefaultCallLogPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
        return std::string(data) + "/linebox/calls.db";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") +
           "/.local/share/linebox/calls.db";
}

std::string IsoLocalTime(int64_t timeMs) {
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    tm local;
    localtime_r(&seconds, &local);
    char stamp[40];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) {
        offset = -offset;
    }
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d%c%02ld:%02ld",
                  static_cast<int>(timeMs % 1000), sign, offset / 60, offset % 60);
    return stamp;
}
