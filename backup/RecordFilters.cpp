/*
 * Takes out of a batch the path and time pairs that a table of an SQLite database already records.
 * filterBatch picks the route: when some index leads with path, one prepared lookup runs per
 * entry; otherwise a single statement carries the whole batch as row values. Both routes bind
 * times through timeText. An entry leaves the batch only when a row matched it, so an SQL failure
 * keeps the unanswered entries in place.
 */
#include "backup/RecordFilters.h"

#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/Util.h"
#include "fs/FileSystem.h"
#include "fs/MD5.h"

namespace records {

namespace {

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // SQL NULL comes back as a null pointer, which std::string must not be built from.
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns; callers pass temporaries
  // such as timeText(time), gone long before the statement is stepped.
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Opens path read-only and serialized, with `cache` (SQLITE_OPEN_SHAREDCACHE
// or SQLITE_OPEN_PRIVATECACHE) and a busy time-out. db gets the handle also
// when opening failed (it carries the error); null only without memory.
int openReadOnly(const std::string& path, int cache, int busyTimeoutMs, SqliteDb& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | cache, nullptr);
  db.reset(raw);
  if (db) sqlite3_busy_timeout(db.get(), busyTimeoutMs);
  return rc;
}

}  // namespace

std::string databasePath() {
  return mf::filesystem::toNativeSeparators(Util::appDataPath() + "/kelvra/kelvra-backup-disk-upload.db");
}

std::string tableName(std::int64_t uid, const std::string& backupDir) {
  return "backup_task_upload_" + MD5(std::to_string(uid) + ":" + backupDir).toStr();
}

sqlite3* openDatabase(const std::string& path, int busyTimeoutMs) {
  SqliteDb db;
  if (openReadOnly(path, SQLITE_OPEN_SHAREDCACHE, busyTimeoutMs, db) != SQLITE_OK) {
    spdlog::error("open sql failed.{}", db ? sqlite3_errmsg(db.get()) : "out of memory");
  }
  // Ownership passes to the caller, who must close even a handle whose opening failed.
  return db.release();
}

SqliteDb openPrivately(const std::string& path, int busyTimeoutMs) {
  SqliteDb db;
  if (openReadOnly(path, SQLITE_OPEN_PRIVATECACHE, busyTimeoutMs, db) != SQLITE_OK) db.reset();
  return db;
}

bool fileMoved(sqlite3* db) {
  int moved = 0;
  if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

TableCheck checkTable(sqlite3* db, const std::string& table) {
  if (db == nullptr) return TableCheck::Failed;
  SqliteStatement statement = prepareStatement(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1;");
  // A failed prepare or bind puts its error in rc, so the step is skipped and the result is
  // Failed, not Absent.
  int rc = statement ? SQLITE_OK : sqlite3_errcode(db);
  if (statement && !bindText(statement.get(), 1, table)) rc = sqlite3_errcode(db);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return TableCheck::Present;
  if (rc == SQLITE_DONE) return TableCheck::Absent;
  // A file that could not be opened was logged by openDatabase; anything
  // else (not a database, corrupt, busy beyond the time-out) is said here.
  if (sqlite3_errcode(db) != SQLITE_CANTOPEN) {
    spdlog::error("cannot read the upload-record database: {}", sqlite3_errmsg(db));
  }
  return TableCheck::Failed;
}

bool tableExists(sqlite3* db, const std::string& table) { return checkTable(db, table) == TableCheck::Present; }

std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    // A quote inside the name is doubled, so it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

bool execute(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool hasPathIndex(sqlite3* db, const std::string& table) {
  SqliteStatement indexes = prepareStatement(db, "SELECT name FROM pragma_index_list(?1);");
  if (!indexes || !bindText(indexes.get(), 1, table)) return false;
  std::vector<std::string> names;
  while (sqlite3_step(indexes.get()) == SQLITE_ROW) names.push_back(columnText(indexes.get(), 0));

  // seqno 0 is an index's leading column; an index with path further back cannot be searched by
  // path alone.
  SqliteStatement columns = prepareStatement(db, "SELECT name FROM pragma_index_info(?1) WHERE seqno = 0;");
  if (!columns) return false;
  for (const std::string& index : names) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(columns.get());
    if (!bindText(columns.get(), 1, index)) continue;
    if (sqlite3_step(columns.get()) == SQLITE_ROW &&
        sqlite3_stricmp(columnText(columns.get(), 0).c_str(), "path") == 0) {
      return true;
    }
  }
  return false;
}

void filterWithRowValues(sqlite3* db, const std::string& table, FileBatch& batch) {
  if (table.empty() || batch.empty()) return;
  std::string sql =
      "SELECT path, file_update_time FROM " + quoteIdentifier(table) + " WHERE (path, file_update_time) IN (VALUES ";
  // Each entry adds at most six characters, ",(?,?)", so eight per entry also leave room for the
  // closing ");".
  sql.reserve(sql.size() + batch.size() * 8);
  for (size_t i = 0; i < batch.size(); ++i) sql += i == 0 ? "(?,?)" : ",(?,?)";
  sql += ");";

  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) {
    spdlog::error("{}", sqlite3_errmsg(db));
    return;
  }
  int index = 1;
  // Parameters count on from 1 in the batch's order: the first entry takes 1 and 2, the second 3
  // and 4. All are bound as copies before the first step, so erasing entries while rows arrive
  // does not disturb the statement.
  for (const auto& [path, time] : batch) {
    bindText(statement.get(), index++, path);
    bindText(statement.get(), index++, timeText(time));
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) batch.erase(columnText(statement.get(), 0));
  // Entries erased before the failure stay out, since their rows were found; the others remain.
  if (rc != SQLITE_DONE) spdlog::error("upload record lookup stopped: {}", sqlite3_errmsg(db));
}

SqliteStatement prepareLookup(sqlite3* db, const std::string& quotedTable) {
  const std::string sql = "SELECT 1 FROM " + quotedTable + " WHERE path = ?1 AND file_update_time = ?2 LIMIT 1;";
  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) spdlog::error("{}", sqlite3_errmsg(db));
  return statement;
}

void filterWithLookups(sqlite3* db, sqlite3_stmt* lookup, FileBatch& batch) {
  // One short read transaction: one snapshot for the batch, no lock churn.
  const bool inTransaction = execute(db, "BEGIN;");
  for (auto it = batch.begin(); it != batch.end();) {
    sqlite3_reset(lookup);
    bindText(lookup, 1, it->first);
    bindText(lookup, 2, timeText(it->second));
    const int rc = sqlite3_step(lookup);
    if (rc == SQLITE_ROW) {
      // erase returns the next entry, so the loop advances without touching the removed one.
      it = batch.erase(it);
    } else if (rc == SQLITE_DONE) {
      ++it;
    } else {
      spdlog::error("upload record lookup stopped: {}", sqlite3_errmsg(db));
      break;
    }
  }
  // A lookup still standing on its row would hold the read open past COMMIT; the reset also leaves
  // the caller's statement ready for its next batch.
  sqlite3_reset(lookup);
  // Without a BEGIN of its own the function commits nothing, so a transaction already open on the
  // connection is left alone.
  if (inTransaction) execute(db, "COMMIT;");
}

void filterBatch(sqlite3* db, const std::string& table, FileBatch& batch) {
  if (table.empty() || batch.empty()) return;
  if (hasPathIndex(db, table)) {
    SqliteStatement lookup = prepareLookup(db, "main." + quoteIdentifier(table));
    // When the lookup cannot be prepared, the batch still goes through the row-value statement
    // below.
    if (lookup) {
      filterWithLookups(db, lookup.get(), batch);
      return;
    }
  }
  filterWithRowValues(db, table, batch);
}

}  // namespace records
