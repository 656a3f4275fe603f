// UploadRecords: one set of upload records as the engine reads it, the entry
// point of the record lookup. It composes the parts:
//
//   backup/RecordFilters.h   the database's path, table names, opening, and
//                            the statements that filter a batch on one
//                            connection (free functions);
//   backup/ConnectionPool.h  connections kept open between walks;
//   backup/TableDirectory.h  the list of the database's tables, for a
//                            folder's first look at its table;
//   backup/RecordLookup.h    the lookup of one walk or change cycle, on a
//                            connection lent by the pool.
//
// Each UploadRecords owns its pool and its table list, so two of them (two
// databases, or one database seen by two engines in a test) share nothing.
// The agent has one, UploadRecords::agent(), which its folders use unless
// they are handed another (BackupDir::Services).
//
// Thread-safe: any thread opens lookups (each then belongs to its thread).
// Everything here is constant after construction; the pool and the table
// list lock for themselves.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "backup/ConnectionPool.h"
#include "backup/RecordFilters.h"
#include "backup/RecordLookup.h"
#include "backup/RecordSnapshot.h"
#include "backup/SqliteHandles.h"
#include "backup/TableDirectory.h"

namespace records {

class UploadRecords {
 public:
  struct Options {
    std::size_t keepPerFile = 4;                  // connections kept per database (see ConnectionPool)
    std::chrono::milliseconds tableRefresh{250};  // see TableDirectory
    int tableCostFactor = 10;
  };

  // The agent's records: the database at databasePath(), with the home as it
  // is at each look. Made on first use and never destroyed: a folder's
  // thread blocked in a file system that does not answer may still hold one
  // of its connections when the process ends.
  static UploadRecords& agent();

  // The records at databasePath(), looked up again at each open.
  UploadRecords() : UploadRecords(std::string()) {}
  // The records in the database at `path` (empty: databasePath()).
  explicit UploadRecords(std::string path);
  UploadRecords(std::string path, Options options);
  // REQUIRES: no lookup of these records is left.
  ~UploadRecords() = default;
  UploadRecords(const UploadRecords&) = delete;
  UploadRecords& operator=(const UploadRecords&) = delete;

  // The database file these records are read from, now.
  std::string path() const;

  // The record lookup's operations of a folder, on these records: a
  // connection of its own to the database (logged when opening fails); the
  // table of a folder for the current g_uid; whether db has that table; the
  // one-batch filter.
  SqliteDb openDB() const;
  static std::string tableName(const std::string& backupDir);
  static bool isTableExist(sqlite3* db, const std::string& table) { return tableExists(db, table); }
  static void filterFileInDB(sqlite3* db, const std::string& table, FileBatch& batch) { filterBatch(db, table, batch); }

  // The lookup of one walk or change cycle in `table`, on a connection of
  // the pool, the table checked each time. firstLook: the folder's first
  // look at its table in this process, which the table list may answer.
  RecordLookup openLookup(const std::string& table, bool firstLook = false);

  ConnectionPool& pool() { return pool_; }
  TableDirectory& tables() { return tables_; }

 private:
  const std::string path_;  // empty: databasePath() at each look
  ConnectionPool pool_;
  TableDirectory tables_;
};

}  // namespace records
