// The upload-record database: an SQLite file that the desktop client's upload
// worker writes and the agent only reads. One table per user and backup
// folder records every uploaded entry with its modification time; entries
// recorded with the same time are never submitted again.
//
// The agent never creates, alters or writes the database. Everything here is
// called by backup worker threads; a connection and a RecordLookup belong to
// one thread.
#pragma once

#include <sqlite3.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/RecordSnapshot.h"
#include "backup/SqliteHandles.h"
#include "base/Mutex.h"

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

// "<appData>/kelvra/kelvra-backup-disk-upload.db"
std::string databasePath();
// "backup_task_upload_" + md5("<uid>:<backupDir>")
std::string tableName(std::int64_t uid, const std::string& backupDir);
// Opens the database read-only (shared cache, serialized) with a busy
// time-out, so a writer holding its lock briefly does not fail the lookup.
// Returns the handle even when opening failed; "open sql failed.{}" is logged.
constexpr int kBusyTimeoutMs = 2000;
sqlite3* openDatabase(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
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

// Read-only connections to record databases, kept open between walks: the
// folders a scan slot runs one after another share them, so the database's
// schema (a table per folder) is read once, not once per folder, while its
// shared cache stays open. A kept connection is handed out again only while
// its file is still the one it opened (same device and inode); SQLite reads
// the schema again by itself when the worker has changed it. At most twice
// keepPerFile connections are kept in all, the oldest going first.
// Thread-safe.
class ConnectionPool {
 public:
  static ConnectionPool& instance();
  explicit ConnectionPool(std::size_t keepPerFile = 4) : keepPerFile_(keepPerFile) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A kept connection to path, or a new one (openDatabase).
  sqlite3* take(const std::string& path);
  // Keeps db (taken for path, no statement of it left) unless enough are
  // kept or its file changed; closes it otherwise.
  void give(const std::string& path, sqlite3* db);
  // Closes every kept connection.
  void clear();
  std::size_t kept() const;

 private:
  struct Kept {
    std::string path;
    dev_t device;
    ino_t inode;
    sqlite3* db;
  };
  const std::size_t keepPerFile_;
  mutable mf::Mutex mutex_;
  std::vector<Kept> kept_ GUARDED_BY(mutex_);
  std::vector<Kept> lent_ GUARDED_BY(mutex_);  // handed out, with the file each opened
};

// The names of a record database's tables, for the first look of a folder
// at its table. A worker that records every folder in a table of its own
// changes the database's schema with each new folder, and every connection
// that reads after such a change parses the whole schema again (all tables
// and indexes): folders registered by the thousand would each pay for all
// the others. A folder's table is made by the worker from that folder's
// batches, so when a folder looks for the first time its table is most
// likely not there; this list answers that from one connection of its own,
// read again only when the schema changed and the list is older than
// `refresh`, and than `costFactor` times the time its last read took (so
// reading a schema of many thousand tables takes a bounded share of a
// core). A name it lacks may have been made within that age (at worst a few
// entries are then sent again; none is lost); a name it holds, and any
// answer while the schema is unchanged, is exact. Thread-safe.
class TableDirectory {
 public:
  static TableDirectory& instance();
  explicit TableDirectory(std::chrono::milliseconds refresh = std::chrono::milliseconds(250), int costFactor = 10)
      : refresh_(refresh), costFactor_(costFactor) {}
  TableDirectory(const TableDirectory&) = delete;
  TableDirectory& operator=(const TableDirectory&) = delete;

  // False when the database at `path` holds no table `table` as far as the
  // list tells; true when it does, or may (no answer from the database).
  bool mayExist(const std::string& path, const std::string& table);

 private:
  // Reads the names again; false on failure.
  bool readLocked(int version) REQUIRES(mutex_);

  const std::chrono::milliseconds refresh_;
  const int costFactor_;
  mf::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);  // the database the list is of
  dev_t device_ GUARDED_BY(mutex_) = 0;
  ino_t inode_ GUARDED_BY(mutex_) = 0;
  SqliteDb db_ GUARDED_BY(mutex_);       // reads the schema version only
  int version_ GUARDED_BY(mutex_) = -1;  // the schema version the names were read at
  std::chrono::steady_clock::time_point readAt_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::duration readTook_ GUARDED_BY(mutex_){};  // the last read's time
  std::unordered_set<std::string> names_ GUARDED_BY(mutex_);
};

// Removes from batches every entry the table records with the same path and
// time, with exactly the matches of filterWithRowValues, at a cost that does
// not grow with the table: one indexed lookup per entry through one prepared
// statement inside one read transaction. For a table without an index on
// `path` the first batch of a run uses filterWithRowValues (one scan), and
// later batches use a private indexed copy of the table's two columns in the
// connection's temporary database, built once per run (linear in the table;
// the copy lives in SQLite's temporary storage, not in the agent's heap).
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
  // firstLook: the folder's first look at its table in this process, which
  // may be answered by the TableDirectory without a connection.
  struct CheckTable {
    bool firstLook = false;
  };
  RecordLookup(sqlite3* db, std::string table, CheckTable);
  // With CheckTable, on a connection taken from `pool` for `path`: given
  // back to it when the lookup ends.
  RecordLookup(ConnectionPool& pool, const std::string& path, std::string table, CheckTable);
  ~RecordLookup();
  RecordLookup(const RecordLookup&) = delete;
  RecordLookup& operator=(const RecordLookup&) = delete;
  RecordLookup(RecordLookup&&) = default;
  RecordLookup& operator=(RecordLookup&&) = default;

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

  // Closes the connection, or gives it back to the pool it came from.
  struct Release {
    ConnectionPool* pool = nullptr;
    std::string path;
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Release> db_;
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
