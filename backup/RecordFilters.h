// The statements of the upload-record database on one connection: where the
// database is, what a folder's table is called, opening it read-only, asking
// whether a table is there, and taking out of a batch what a table records.
//
// The upload-record database is an SQLite file that the desktop client's
// upload worker writes and the agent only reads. One table per user and
// backup folder records every uploaded entry with its modification time;
// entries recorded with the same time are never submitted again. Nothing
// here creates, alters or writes it.
//
// Free functions without state of their own: any thread may call them, each
// on a connection it holds alone. Every value from outside (paths, times,
// table names looked up) is bound as a parameter; only table names made by
// tableName, or read from the schema, enter statement text, and those
// quoted by quoteIdentifier.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "backup/SqliteHandles.h"

// A batch of candidate entries: absolute path -> modification time in seconds.
using FileBatch = std::unordered_map<std::string, unsigned long long>;

namespace records {

// A batch's time is lstat's st_mtime carried in an unsigned long long, so a
// time before 1970 arrives wrapped (-1 as 2^64-1). The worker records the
// signed seconds it reads itself; converting back gives exactly those, for
// every time a time_t holds.
inline long long recordedSeconds(unsigned long long batchTime) { return static_cast<long long>(batchTime); }
// The text a batch's time is bound as: the decimal of the signed seconds, so
// that it compares with `file_update_time` as the worker's own value would.
inline std::string timeText(unsigned long long batchTime) { return std::to_string(recordedSeconds(batchTime)); }

// "<appData>/kelvra/kelvra-backup-disk-upload.db", with the home as it is now.
std::string databasePath();
// "backup_task_upload_" + md5("<uid>:<backupDir>")
std::string tableName(std::int64_t uid, const std::string& backupDir);
// Opens the database read-only (shared cache, serialized) with a busy
// time-out, so a writer holding its lock briefly does not fail the lookup.
// Returns the handle even when opening failed; "open sql failed.{}" is
// logged. The caller owns the handle (an SqliteDb, or a RecordLookup).
constexpr int kBusyTimeoutMs = 2000;
sqlite3* openDatabase(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
// Opens path read-only and serialized with a cache of its own: a shared
// cache is found by the path, and would show a file made anew at that path
// as the one a connection still has open. Null when opening failed; nothing
// is logged.
SqliteDb openPrivately(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
// Whether the file db's main database reads is no longer the one at its path
// (deleted, renamed, replaced). False when SQLite cannot tell.
bool fileMoved(sqlite3* db);

enum class TableCheck {
  Present,
  Absent,  // the database holds no such table
  Failed,  // the database could not be read (logged, unless it could not be opened at all)
};
TableCheck checkTable(sqlite3* db, const std::string& table);
bool tableExists(sqlite3* db, const std::string& table);
// True when some index of the table starts with the column `path`.
bool hasPathIndex(sqlite3* db, const std::string& table);
// "\"" + name with every quote doubled + "\"": for identifiers built here.
std::string quoteIdentifier(const std::string& name);
// sqlite3_exec without results; true on success.
bool execute(sqlite3* db, const std::string& sql);

// One statement for the whole batch: (path, file_update_time) IN (VALUES
// (?,?), ...), every value bound, the time bound as timeText. Without
// an index on `path` this scans the whole table once per call.
void filterWithRowValues(sqlite3* db, const std::string& table, FileBatch& batch);

// One lookup per entry through `lookup` (a prepared statement with the path
// as ?1 and the time as ?2) inside one read transaction; removes the entries
// it finds. A step failure (busy beyond the time-out, I/O error) ends the
// loop with the rest of the batch left in place, and is logged.
void filterWithLookups(sqlite3* db, sqlite3_stmt* lookup, FileBatch& batch);

// The lookup of one batch on its own: per-entry lookups when the table has an
// index on `path`, else filterWithRowValues.
void filterBatch(sqlite3* db, const std::string& table, FileBatch& batch);

// Prepares the per-entry lookup on `quotedTable`; null (and logged) on failure.
SqliteStatement prepareLookup(sqlite3* db, const std::string& quotedTable);

}  // namespace records
