// Move-only owners of SQLite handles. Each owner is used by one thread.
#pragma once

#include <sqlite3.h>

#include <memory>

struct SqliteDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Prepares `sql` on db; null when preparing fails (sqlite3_errmsg tells why).
inline SqliteStatement prepareStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return SqliteStatement();
  }
  return SqliteStatement(raw);
}
