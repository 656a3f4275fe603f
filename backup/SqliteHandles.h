// Move-only owners of SQLite handles: every connection and statement of the
// engine is closed or finalized here and nowhere else. An owner is used by
// one thread at a time; SQLite's serialized mode makes no handle safe to
// share beyond that here.
#pragma once

#include <sqlite3.h>

#include <memory>

// sqlite3_close_v2, not sqlite3_close: a connection that still has a
// statement (an owner destroyed out of order, a moved-from holder) would be
// left open for good by sqlite3_close, which refuses with SQLITE_BUSY, and
// with it the shared cache of its path. sqlite3_close_v2 closes it once its
// last statement is finalized, and at once otherwise.
struct SqliteDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Prepares `sql` on db; null when preparing fails (sqlite3_errmsg tells why).
inline SqliteStatement prepareStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  SqliteStatement statement(raw);
  if (rc != SQLITE_OK) statement.reset();
  return statement;
}
