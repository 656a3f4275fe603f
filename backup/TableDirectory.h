// TableDirectory: the names of a record database's tables, for the first
// look of a folder at its table.
//
// A worker that records every folder in a table of its own changes the
// database's schema with each new folder, and every connection that reads
// after such a change parses the whole schema again (all tables and
// indexes): folders registered by the thousand would each pay for all the
// others. A folder's table is made by the worker from that folder's batches,
// so when a folder looks for the first time its table is most likely not
// there; this list answers that from one connection of its own, read again
// only when the schema changed and the list is older than `refresh`, and
// than `costFactor` times the processor time its last read took (so
// reading a schema of many thousand tables takes a bounded share of a core;
// the time a read waits for the worker's lock or for a core is no cost). A name it lacks
// may have been made within that age (at worst a few entries are then sent
// again; none is lost); a name it holds, and any answer while the schema is
// unchanged, is exact. It lists one database at a time: asked of another
// path, it starts again there.
//
// Thread-safe: any thread asks; mutex_ guards everything the list holds and
// is held through a read of the names (the other askers wait for it).
// refresh_ and costFactor_ are constant after construction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "backup/SqliteHandles.h"
#include "base/Mutex.h"

namespace records {

class TableDirectory {
 public:
  explicit TableDirectory(std::chrono::milliseconds refresh = std::chrono::milliseconds(250), int costFactor = 10)
      : refresh_(refresh), costFactor_(costFactor) {}
  TableDirectory(const TableDirectory&) = delete;
  TableDirectory& operator=(const TableDirectory&) = delete;

  // False when the database at `path` holds no table `table` as far as the
  // list tells; true when it does, or may (no answer from the database).
  bool mayExist(const std::string& path, const std::string& table);
  // How often the names were read: for tests.
  int reads() const;

 private:
  // Reads the names again; false on failure.
  bool readLocked(int version) REQUIRES(mutex_);

  const std::chrono::milliseconds refresh_;
  const int costFactor_;
  mutable mf::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);  // the database the list is of
  dev_t device_ GUARDED_BY(mutex_) = 0;
  ino_t inode_ GUARDED_BY(mutex_) = 0;
  SqliteDb db_ GUARDED_BY(mutex_);       // reads the schema version only
  int version_ GUARDED_BY(mutex_) = -1;  // the schema version the names were read at
  std::chrono::steady_clock::time_point readAt_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::duration readTook_ GUARDED_BY(mutex_){};  // the last read's processor time
  std::unordered_set<std::string> names_ GUARDED_BY(mutex_);
  int reads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace records
