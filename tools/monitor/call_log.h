// SPDX-License-Identifier: MIT
// The call log: an SQLite database with one row per call and every raw event beside it.
// Written on the thread that receives the library's events, one transaction per event, in WAL
// mode, so that a kill at any moment leaves the database readable and loses at most the event
// being written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

// The schema this monitor writes. A database of a later version is refused, never rewritten.
constexpr int kCallLogSchemaVersion = 2;

// One step of the schema: the statements that take a database from version - 1 to version.
struct CallLogMigration {
    int version;
    const char* sql;
};

// Takes `db` from its user_version up through the steps, each step in its own transaction
// together with its version number. Returns 1 when done; 0 with `message` set when the database
// is of a later version than the last step, holds tables of another program, or a step fails.
int MigrateCallLog(sqlite3* db, const CallLogMigration* steps, int count, std::string* message);

// An event as the host received it. `slot` is the box's slot; `text` the number text of the
// events that carry one, empty otherwise.
struct LoggedEvent {
    int64_t timeMs = 0;  // host clock, milliseconds since 1970 UTC
    int slot = 0;
    int code = 0;
    int64_t value = 0;
    std::string text;
};

struct CallLog {
    sqlite3* db = nullptr;
    std::string path;
    // The live incoming call of each slot, for the hook events that follow it.
    struct LiveCall {
        int64_t callId = 0;
        int64_t offHookMs = -1;  // when the handset was lifted, -1 before that
    };
    std::map<int, LiveCall> live;
    sqlite3_stmt* insertEvent = nullptr;
    sqlite3_stmt* findCall = nullptr;
    sqlite3_stmt* insertCall = nullptr;
    sqlite3_stmt* mergeCall = nullptr;
    sqlite3_stmt* setOffHook = nullptr;
};

// Opens or creates the log at `path` (its folder is made when missing), hands the names stored
// in it to the caller book and brings every call's caller columns up to the book (contacts
// change between runs; rows of an older schema have none). Returns 1 when the log
// can be written; 0 with `message` set when not: not a database, a later schema, another
// program's database, a read-only file, or any other failure. Nothing is written to a database
// that is refused.
int OpenCallLog(const std::string& path, CallLog* log, std::string* message);
void CloseCallLog(CallLog* log);

// Stores one event and what it means for its call. Returns 1 when committed; 0 with `message`
// set when nothing of it was stored (disk full, file made read-only, ...). `callId` gets the
// call row the event touched, 0 for none.
int WriteCallLogEvent(CallLog* log, const LoggedEvent& event, int64_t* callId,
                      std::string* message);

// The default place: $XDG_DATA_HOME/linebox/calls.db, else ~/.local/share/linebox/calls.db.
std::string DefaultCallLogPath();

// ISO 8601 local time with its zone, e.g. 2026-12-24T21:04:06.120+01:00.
std::string IsoLocalTime(int64_t timeMs);
