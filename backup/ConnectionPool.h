// ConnectionPool: read-only connections to record databases, kept open
// between walks. The folders a scan slot runs one after another share them,
// so the database's schema (a table per folder) is read once, not once per
// folder, while its shared cache stays open.
//
// A connection is lent to one holder at a time (a Lease) and comes back when
// the lease goes. It is kept for the next taker only while nothing of it is
// open (no statement, no transaction) and while its file is still the one
// at the path (same device and inode, and SQLite's own look at the file it
// reads); SQLite reads the schema again by itself when the worker has
// changed it. At most keepPerFile connections of one path are kept, and at
// most twice keepPerFile in all, the oldest going first. A connection is
// closed only while the pool holds it (evicted, stale, cleared) or when it
// comes back and is not kept: never while it is lent.
//
// Thread-safe: any thread takes and gives back. mutex_ guards kept_ and
// lent_; it is never held while a connection is opened or closed, nor while
// the file system is asked. keepPerFile_ is constant after construction.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "backup/SqliteHandles.h"
#include "base/Mutex.h"

namespace records {

class ConnectionPool {
 public:
  // Ends a lease: gives the connection back to `pool`, or, without one (a
  // connection opened outside any pool), closes it.
  struct GiveBack {
    ConnectionPool* pool = nullptr;
    std::string path;
    void operator()(sqlite3* db) const;
  };
  using Lease = std::unique_ptr<sqlite3, GiveBack>;
  // A lease of a connection that belongs to no pool: closed when it ends.
  static Lease own(sqlite3* db) { return Lease(db, GiveBack{}); }

  explicit ConnectionPool(std::size_t keepPerFile = 4) : keepPerFile_(keepPerFile) {}
  // Closes the kept connections. REQUIRES: no lease of this pool is left.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A kept connection to path, or a new one (openDatabase; "open sql
  // failed." logged when that fails, and the lease then carries the failed
  // handle). A new connection that would read a file no longer at the path
  // (a shared cache still open on a file the worker has replaced) is opened
  // with a cache of its own instead.
  Lease take(const std::string& path);
  // Closes every kept connection; lent ones stay with their holders.
  void clear();
  std::size_t kept() const;
  std::size_t kept(const std::string& path) const;
  std::size_t lent() const;

 private:
  struct Kept {
    std::string path;
    dev_t device;
    ino_t inode;
    SqliteDb db;
  };
  // A connection handed out, with the file it opened; the lease owns it.
  struct Lent {
    std::string path;
    dev_t device;
    ino_t inode;
    sqlite3* db;
  };
  // A lease of path ended: keeps db or closes it.
  void give(const std::string& path, SqliteDb db);

  const std::size_t keepPerFile_;
  mutable mf::Mutex mutex_;
  std::vector<Kept> kept_ GUARDED_BY(mutex_);  // oldest first
  std::vector<Lent> lent_ GUARDED_BY(mutex_);
};

}  // namespace records
