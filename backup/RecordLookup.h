// RecordLookup: the upload-record lookup of one walk or one change cycle.
//
// Removes from batches every entry the table records with the same path and
// time, with exactly the matches of filterWithRowValues, at a cost that does
// not grow with the table: one indexed lookup per entry through one prepared
// statement inside one read transaction. For a table without an index on
// `path` the first batch of a run uses filterWithRowValues (one scan), and
// later batches use a private indexed copy of the table's two columns in the
// connection's temporary database, built once per run (linear in the table;
// the copy lives in SQLite's temporary storage, not in the agent's heap).
// Batches may also be filtered through the walk's SharedSnapshot of the
// table.
//
// Not thread-safe: a lookup belongs to the thread that runs the walk or the
// cycle, and so does its connection while the lookup lives. It holds the
// connection as a lease: every statement of it is finalized, and the private
// copy dropped, before the connection goes back to its pool or is closed.
// The pool and the table list it is given must outlive it.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "backup/ConnectionPool.h"
#include "backup/RecordFilters.h"
#include "backup/RecordSnapshot.h"
#include "backup/SqliteHandles.h"

namespace records {

class TableDirectory;

class RecordLookup {
 public:
  // Takes ownership of db. An empty table name leaves every batch unchanged.
  RecordLookup(sqlite3* db, std::string table);
  // With CheckTable the lookup finds out itself whether the table exists,
  // and whether it holds any row (an empty table filters nothing, so no
  // batch is looked up in it). A check that fails (the database busy beyond
  // its time-out, unreadable) is not taken as "no table": it is made again
  // before each batch until it answers, and meanwhile batches pass
  // unfiltered.
  struct CheckTable {
    // The folder's first look at its table in this process: the list of the
    // database's tables may answer that it is not there, without a
    // connection. Null: the table is looked for on the connection.
    TableDirectory* firstLook = nullptr;
  };
  RecordLookup(sqlite3* db, std::string table, CheckTable);
  // With CheckTable, on a connection taken from `pool` for `path`: given
  // back to it when the lookup ends.
  RecordLookup(ConnectionPool& pool, const std::string& path, std::string table, CheckTable check);
  ~RecordLookup();
  RecordLookup(const RecordLookup&) = delete;
  RecordLookup& operator=(const RecordLookup&) = delete;
  RecordLookup(RecordLookup&& other) noexcept;
  // Ends this lookup's own run (as its destructor does) before taking over.
  RecordLookup& operator=(RecordLookup&& other) noexcept;

  void filter(FileBatch& batch);
  // Batches are filtered through the walk's snapshot of the table when one
  // can be made (made by the first lookup of the walk that filters a batch),
  // and through the table otherwise, and for what the snapshot leaves to it.
  void shareSnapshot(std::shared_ptr<SharedSnapshot> snapshot) { shared_ = std::move(snapshot); }
  // The table's name while the table is known to exist; empty otherwise.
  const std::string& table() const { return table_; }
  sqlite3* db() const { return db_.get(); }

 private:
  bool buildPrivateCopy();
  // Filters through the table: per-entry lookups or row values.
  void filterThroughTable(FileBatch& batch);
  // Checks the table when its existence is not known yet; true when it
  // exists.
  bool knowTable();
  // Finalizes the statement and drops the private copy, so the connection
  // can be kept, then lets the connection go.
  void end();

  // Declared first: it goes last, after every statement of it.
  ConnectionPool::Lease db_;
  std::string table_;
  std::string wanted_;  // the table to check for while its existence is not known
  bool tableKnown_ = true;
  bool strategyKnown_ = false;
  bool indexed_ = false;
  bool copyBuilt_ = false;
  int batches_ = 0;
  SqliteStatement lookup_;
  std::shared_ptr<SharedSnapshot> shared_;
};

}  // namespace records
