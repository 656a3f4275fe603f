/*
 * Builds the SQL for a folder's record table and its rows, on a connection the caller owns. Table
 * names cannot be bound as parameters, so they are quoted into the text, while paths and times are
 * bound. A failing SQLite call comes back as false.
 */
#include "backup/UploadRecordSchema.h"

#include "backup/RecordFilters.h"
#include "backup/SqliteHandles.h"

namespace records {

bool createRecordTable(sqlite3* db, const std::string& table, bool withIndex) {
  const std::string quoted = quoteIdentifier(table);
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted +
                    " (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,"
                    " file_update_time INTEGER NOT NULL, uploaded_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));";
  if (withIndex) {
    // The suffix is added before quoting, so it ends up inside the quoted name.
    sql += "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(table + "_path") + " ON " + quoted +
           " (path, file_update_time);";
  }
  // Runs both statements in order and stops at the first error, so no index is tried when the
  // table fails.
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool insertRecord(sqlite3* db, const std::string& table, const std::string& path, long long fileUpdateTime) {
  const std::string sql = "INSERT INTO " + quoteIdentifier(table) + " (path, file_update_time) VALUES (?1, ?2);";
  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) return false;
  sqlite3_bind_text(statement.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement.get(), 2, fileUpdateTime);
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

bool recordUpload(sqlite3* db, const std::string& table, const std::string& path, long long fileUpdateTime) {
  const std::string sql = "DELETE FROM " + quoteIdentifier(table) + " WHERE path = ?1;";
  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) return false;
  sqlite3_bind_text(statement.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  // The delete comes first because the other order would remove the new row too; a path without
  // rows also ends in SQLITE_DONE and goes on to the insert.
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return false;
  return insertRecord(db, table, path, fileUpdateTime);
}

}  // namespace records
